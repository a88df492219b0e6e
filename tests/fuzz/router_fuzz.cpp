// The router of the real route table on any method and path: a match, 404 or 405, and URL-decoded
// parameters. Handlers are not run.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/Startup.h"
#include "common/Text.h"
#include "server/Router.h"

namespace {

const korvanta::Router& Routes() {
  static const korvanta::Router router = [] {
    korvanta::Router table;
    korvanta::RegisterRoutes(table);
    return table;
  }();
  return router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first byte picks the method, the rest is the path.
  const std::string_view method = size > 0 && (data[0] & 1) != 0 ? "POST" : "GET";
  const std::string_view path = size > 0 ? text.substr(1) : text;
  const korvanta::Router::Match match = Routes().Find(method, path);
  if (match.outcome == korvanta::Router::Match::kFound && match.handler == nullptr) __builtin_trap();
  (void)korvanta::UrlDecode(path, true);
  return 0;
}
