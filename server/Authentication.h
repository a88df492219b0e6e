#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "server/Http.h"

namespace korvanta {

// The Basic-authentication pair every request must present. Only digests are kept, so comparing takes the
// same time whatever the guess.
class Credentials {
 public:
  Credentials(std::string_view user, std::string_view password);
  bool Match(std::string_view user, std::string_view password) const;

  // The authentication stage's answer to `request` (its head is enough): a 401 or 500 refusal, or nothing
  // when it presents the pair.
  std::optional<Response> Check(const Request& request) const;
  // True when `request` presents Basic credentials at all (right or wrong).
  static bool Presented(const Request& request);

 private:
  using Digest = std::array<unsigned char, 32>;
  static Digest Hash(std::string_view text);
  Digest user_;
  Digest password_;
};

}  // namespace korvanta
