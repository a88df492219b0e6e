// The Basic authentication stage on any Authorization text, given as the header and as the query parameter:
// every answer is 401, the 500 of credentials without a colon, or the request passed on to the router.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/Pipeline.h"
#include "server/Router.h"

namespace {

const korvanta::Pipeline& TestPipeline() {
  static const korvanta::Router router = [] {
    korvanta::Router table;
    table.Get("/v1/index",
              [](const korvanta::Request&, korvanta::Response& response) { response.Send("ok"); });
    return table;
  }();
  static const korvanta::Pipeline pipeline(router, korvanta::Credentials("app", "s3nh@Forte"));
  return pipeline;
}

void Check(const korvanta::Response& response) {
  const bool refused =
      response.status == 401 || (response.status == 500 && response.Body() == "List index out of bounds (1)");
  const bool passed = response.status == 200 && response.Body() == "ok";
  if (!refused && !passed) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  korvanta::Request header;
  header.method = "GET";
  header.path = "/v1/index";
  header.headers = {{"Host", "x"}, {"Authorization", text}};
  Check(TestPipeline().Handle(header));

  korvanta::Request query;
  query.method = "GET";
  query.path = "/v1/index";
  query.query = "x=1&Authorization=" + text;
  query.headers = {{"Host", "x"}};
  Check(TestPipeline().Handle(query));
  return 0;
}
