/*
 * Turns patterns and request paths into lists of pieces and picks a handler by comparing them. Add
 * and Find both split with SplitPath, so extra slashes make no difference on either side. Find
 * scores the registered routes with Fit and keeps two winners, one for the requested method and
 * one for any method; the second tells a 405 from a 404. The resulting Match points into routes_,
 * so no route may be added while one is in use.
 */
#include "server/Router.h"

#include <stdexcept>

#include "common/Text.h"

namespace korvanta {

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // After the last piece start becomes size + 1, which ends the loop; "/v1//safra/" gives "v1" and
  // "safra".
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) pieces.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

void Router::Add(std::string_view method, std::string_view pattern, Handler handler, bool waits,
                 bool sign_in) {
  Route route{std::string(method), std::string(pattern), {}, std::move(handler), {}, waits, sign_in};
  for (std::string_view piece : SplitPath(pattern)) {
    route.pieces.emplace_back(piece);
    route.label.append(1, '/').append(piece);
  }
  if (route.label.empty()) route.label.push_back('/');
  // Parameter names take part in this comparison: "/a/:x" and "/a/:y" can both be registered for
  // one method, and Find then takes the earlier, since a later route needs a strictly higher fit.
  for (const Route& existing : routes_) {
    if (existing.method == route.method && existing.pieces == route.pieces)
      throw std::logic_error("route registered twice: " + route.method + " " + route.pattern);
  }
  routes_.push_back(std::move(route));
}

namespace {

// How well `pieces` fit a pattern: -1 when they do not; otherwise a bit per literal piece, the first
// piece weighing most, so that a literal piece wins over a parameter at the same place.
long Fit(const std::vector<std::string>& pattern, const std::vector<std::string_view>& pieces) {
  if (pattern.size() != pieces.size()) return -1;
  long fit = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // For "/v1/safra/2024" the pattern "/v1/safra/:ano" scores binary 110 = 6 and "/v1/:x/2024"
    // scores 101 = 5, so the earlier literal decides.
    fit <<= 1;
    if (!pattern[i].empty() && pattern[i][0] == ':') continue;
    if (pattern[i] != pieces[i]) return -1;
    fit |= 1;
  }
  return fit;
}

}  // namespace

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  const std::vector<std::string_view> pieces = SplitPath(path);
  const Route* best = nullptr;
  long best_fit = -1;
  const Route* known = nullptr;  // the best fit for any method
  long known_fit = -1;
  std::string match_methods;
  for (const Route& route : routes_) {
    long fit = Fit(route.pieces, pieces);
    if (fit < 0) continue;
    if (fit > known_fit) {
      known = &route;
      known_fit = fit;
    }
    if (match_methods.find(route.method) == std::string::npos) {
      if (!match_methods.empty()) match_methods += ", ";
      match_methods += route.method;
    }
    if (route.method == method && fit > best_fit) {
      best = &route;
      best_fit = fit;
    }
  }
  Match match;
  if (known != nullptr) match.route = known->label;
  if (best == nullptr) {
    match.allow = std::move(match_methods);
    match.outcome = known != nullptr ? Match::kMethodNotAllowed : Match::kNotFound;
    return match;
  }
  match.route = best->label;
  match.outcome = Match::kFound;
  match.handler = &best->handler;
  match.waits = best->waits;
  match.sign_in = best->sign_in;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string& piece = best->pieces[i];
    // Decoding after the split keeps an encoded slash inside its parameter; literal pieces were
    // compared undecoded.
    if (!piece.empty() && piece[0] == ':') match.params.emplace_back(piece.substr(1), UrlDecode(pieces[i]));
  }
  return match;
}

std::vector<Router::RouteInfo> Router::Routes() const {
  std::vector<RouteInfo> routes;
  for (const Route& route : routes_)
    routes.push_back({route.method, route.pattern});
  return routes;
}

}  // namespace korvanta
