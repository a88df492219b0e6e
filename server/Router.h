#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/Http.h"

namespace korvanta {

// The route table: method and path pattern to handler. Filled once at start-up, read-only afterwards.
// Patterns are written with or without a leading slash; a piece starting with ':' matches any piece and
// names a path parameter. Empty pieces (leading, trailing, doubled slashes) are ignored; letter case counts.
class Router {
 public:
  void Get(std::string_view pattern, Handler handler) { Add("GET", pattern, std::move(handler)); }
  void Post(std::string_view pattern, Handler handler) { Add("POST", pattern, std::move(handler)); }
  // A route whose handler never waits (on the database or anything else): its requests may be answered
  // on the thread that serves the sockets.
  void GetImmediate(std::string_view pattern, Handler handler) {
    Add("GET", pattern, std::move(handler), false);
  }
  // A sign-in: a POST whose handler may refuse a user's password (Response::sign_in_refused). Such
  // refusals count as guesses against the client's address, and past its limit the route is refused.
  void PostSignIn(std::string_view pattern, Handler handler) {
    Add("POST", pattern, std::move(handler), true, true);
  }
  void Add(std::string_view method, std::string_view pattern, Handler handler, bool waits = true,
           bool sign_in = false);

  struct Match {
    enum Outcome { kFound, kNotFound, kMethodNotAllowed } outcome = kNotFound;
    const Handler* handler = nullptr;
    bool waits = true;     // the handler may wait (GetImmediate says it never does)
    bool sign_in = false;  // registered with PostSignIn
    std::vector<std::pair<std::string, std::string>> params;  // URL-decoded
    // The pattern the path matched, as "/v1/safra/:ano" (for any method); empty when none did.
    std::string_view route;
    // The methods the path has, "GET, POST", for the Allow header of a 405.
    std::string allow;
  };
  Match Find(std::string_view method, std::string_view path) const;

  struct RouteInfo {
    std::string method;
    std::string pattern;  // as registered
  };
  // The registered routes in registration order.
  std::vector<RouteInfo> Routes() const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> pieces;
    Handler handler;
    std::string label;  // the pattern with one leading slash: "/v1/safra/:ano"
    bool waits = true;
    bool sign_in = false;
  };
  std::vector<Route> routes_;
};

// The non-empty pieces of a path split at '/'.
std::vector<std::string_view> SplitPath(std::string_view path);

}  // namespace korvanta
