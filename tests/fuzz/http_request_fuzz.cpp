// Reading an HTTP request as the listener does: Beast's parser with the server's limits, the listener's own
// mapping of head and body, then the whole pipeline (JSON body stage, Basic authentication, router,
// compression) with a test router whose handlers read path parameters and body members and fail now and then.
// The input is the raw request bytes; requests with valid credentials are the interesting ones, so the fuzzer
// is given examples of them (tests/fuzz/corpus/http_request_fuzz).
#include <boost/beast/core/error.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "server/BodyReader.h"
#include "server/Message.h"
#include "server/Pipeline.h"
#include "server/Router.h"

namespace http = boost::beast::http;

namespace {

// The credentials of the corpus examples: "app:s3nh@Forte".
const korvanta::Pipeline& TestPipeline() {
  static const korvanta::Router router = [] {
    korvanta::Router table;
    table.Get("/v1/index",
              [](const korvanta::Request&, korvanta::Response& response) { response.Send("ok"); });
    table.Get("v1/lista/:id", [](const korvanta::Request& request, korvanta::Response& response) {
      // A long array, so that compression runs.
      std::string array = "[";
      for (size_t i = 0; i < 100 + request.Param("id").size(); ++i)
        array += (i ? ",\"" : "\"") + std::string(request.Param("id")) + "\"";
      response.SetContent(korvanta::JsonArray(array + "]"));
    });
    table.Post("v1/envio", [](const korvanta::Request& request, korvanta::Response& response) {
      const korvanta::JsonBody& body = korvanta::JsonBody::Of(request);
      const int32_t number = body.AsInteger("codusu");
      if (number == 13) throw std::runtime_error("<falha> & \"aspas\"");
      response.Send(body.AsText("texto") + request.QueryParam("Authorization"));
    });
    return table;
  }();
  static const korvanta::Pipeline pipeline(router, korvanta::Credentials("app", "s3nh@Forte"));
  return pipeline;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::request_parser<http::string_body> parser;
  parser.body_limit(1 << 20);
  parser.eager(true);
  boost::beast::error_code error;
  const char* bytes = reinterpret_cast<const char*>(data);
  // The bytes arrive in two parts, as over a network; the parser is given what has arrived and not been
  // taken yet until it has the whole message, and the end of the input ends a message that has begun.
  size_t used = 0;
  size_t arrived = size / 2;
  while (!parser.is_done()) {
    const size_t taken = parser.put(boost::asio::buffer(bytes + used, arrived - used), error);
    used += taken;
    if (error && error != http::error::need_more) return 0;
    if (!error && taken > 0) continue;
    error = {};
    if (arrived < size) {
      arrived = size;
      continue;
    }
    if (parser.got_some()) parser.put_eof(error);
    break;
  }
  if (error || !parser.is_done()) return 0;

  // The listener's own mapping: the head, the body decoded by its charset, the pipeline's verdict on the
  // head, then the whole request, and the answer as it would go out.
  korvanta::WireRequest message = parser.release();
  korvanta::Request request = korvanta::HeadOf(message);
  korvanta::HeadVerdict verdict = TestPipeline().AtHead(request, message.body().size(), 1 << 20);
  request.body = korvanta::DecodeBody(std::move(message.body()), request.Header("Content-Type"));
  korvanta::Response response =
      verdict.answer ? std::move(*verdict.answer) : TestPipeline().Handle(request, std::move(verdict));
  const int status = response.status;
  const korvanta::WireAnswer answer = korvanta::ToWire(std::move(response));
  if (answer.message.result_int() != status || answer.body == nullptr) __builtin_trap();
  if (status < 200 || status > 599) __builtin_trap();
  return 0;
}
