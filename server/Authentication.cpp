#include "server/Authentication.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <string>

#include "common/Base64.h"
#include "common/Text.h"
#include "server/Message.h"

namespace korvanta {

namespace {

constexpr std::string_view kRealm = "Enter credentials";

// The credentials as sent: the Authorization header, or else the query parameter of that name.
std::string Sent(const Request& request) {
  std::string credentials(TrimAsciiWhitespace(request.Header("Authorization")));
  if (credentials.empty()) credentials = request.QueryParam("Authorization");
  return credentials;
}

}  // namespace

Credentials::Credentials(std::string_view user, std::string_view password)
    : user_(Hash(user)), password_(Hash(password)) {}

Credentials::Digest Credentials::Hash(std::string_view text) {
  // The digest implementation is looked up once: looking it up is most of the cost of hashing a short text.
  static const EVP_MD* const sha256 = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  Digest digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, sha256, nullptr);
  return digest;
}

bool Credentials::Match(std::string_view user, std::string_view password) const {
  const Digest user_digest = Hash(user), password_digest = Hash(password);
  // Both comparisons always run, so the time does not tell which half was wrong.
  const bool user_ok = CRYPTO_memcmp(user_digest.data(), user_.data(), user_.size()) == 0;
  const bool password_ok = CRYPTO_memcmp(password_digest.data(), password_.data(), password_.size()) == 0;
  return user_ok & password_ok;
}

bool Credentials::Presented(const Request& request) {
  return request.HeaderCount("Authorization") > 1 || StartsWithIgnoringAsciiCase(Sent(request), "basic ");
}

std::optional<Response> Credentials::Check(const Request& request) const {
  // Two Authorization headers present no one pair: which would be meant is anybody's guess.
  if (request.HeaderCount("Authorization") > 1) return PlainAnswer(401, "Unauthorized");
  const std::string credentials = Sent(request);
  if (credentials.empty()) {
    Response refusal = PlainAnswer(401, "Authorization not found");
    refusal.headers.emplace_back("WWW-Authenticate", "Basic realm=\"" + std::string(kRealm) + "\"");
    return refusal;
  }
  if (!StartsWithIgnoringAsciiCase(credentials, "basic "))
    return PlainAnswer(401, "Invalid authorization type");
  const std::optional<std::string> decoded =
      Base64Decode(TrimAsciiWhitespace(std::string_view(credentials).substr(6)));
  if (!decoded) return PlainAnswer(401, "Unauthorized");
  // user:password; pieces after a second colon are ignored.
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos) return PlainAnswer(500, "List index out of bounds (1)");
  const std::string_view user = std::string_view(*decoded).substr(0, colon);
  std::string_view password = std::string_view(*decoded).substr(colon + 1);
  password = password.substr(0, password.find(':'));
  if (!Match(user, password)) return PlainAnswer(401, "Unauthorized");
  return std::nullopt;
}

}  // namespace korvanta
