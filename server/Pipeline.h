#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "server/Http.h"
#include "server/Router.h"

namespace korvanta {

// The Basic-authentication pair every request must present. Only digests are kept, so comparing takes the
// same time whatever the guess.
class Credentials {
 public:
  Credentials(std::string_view user, std::string_view password);
  bool Match(std::string_view user, std::string_view password) const;

 private:
  using Digest = std::array<unsigned char, 32>;
  static Digest Hash(std::string_view text);
  Digest user_;
  Digest password_;
};

// The stages every request passes through, in order:
//   in:  compression (nothing to do) -> JSON body -> Basic authentication -> router -> handler
//   out: handler -> JSON body (always) -> compression (only when everything after it returned normally)
class Pipeline {
 public:
  Pipeline(const Router& router, Credentials credentials)
      : router_(router), credentials_(std::move(credentials)) {}

  // Runs one request through the stages. Never throws: every failure becomes an answer. `match` is the
  // router's match of the request (Find), when the caller has already looked it up.
  Response Handle(Request& request) const { return Handle(request, Find(request)); }
  Response Handle(Request& request, Router::Match match) const;

  Router::Match Find(const Request& request) const { return router_.Find(request.method, request.path); }

  // The authentication stage's answer to `request` (its head is enough): a 401 or 500 refusal, or nothing
  // when the credentials match. The listener asks it before reading a large body.
  std::optional<Response> CheckCredentials(const Request& request) const;

  // True when nothing the pipeline would run for a request with this `match` can wait: its credentials are
  // refused (as `refused` says), or no handler of the path takes its method, or the handler never waits.
  // The listener then answers it on its own thread instead of handing it to a worker.
  static bool NeverWaits(const Router::Match& match, bool refused) {
    return refused || match.outcome != Router::Match::kFound || !match.waits;
  }

 private:
  bool JsonBodyStage(Request& request, Response& response, Router::Match& match) const;
  bool AuthenticationStage(Request& request, Response& response, Router::Match& match) const;
  static bool Route(Request& request, Response& response, Router::Match& match);

  const Router& router_;
  Credentials credentials_;
};

inline constexpr size_t kCompressionThreshold = 1024;

// The answer (status 500) to a request beyond the server's places or its memory budget.
inline constexpr std::string_view kTooManyConnections =
    "Maximum number of concurrent connections exceeded.  Please try again later";

// The answer to an error that left a handler: status 500 and an HTML page with the message and the path.
void SetFailurePage(Response& response, std::string_view message, std::string_view path);

}  // namespace korvanta
