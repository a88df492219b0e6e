// Inputs kept from fuzzing (scripts/fuzz) and from the hostile-input tests, replayed through the code that
// once went wrong with them. Under the sanitizer build (scripts/test --sanitize) they also show that no
// undefined behaviour is left on these paths.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "db/Database.h"
#include "common/Error.h"
#include "db/Import.h"
#include "server/BodyReader.h"
#include "server/Listener.h"
#include "server/Pipeline.h"
#include "server/Router.h"

namespace korvanta {
namespace {

// The first parse of any JSON text made rapidjson 1.1.0 add an offset to its empty stack's null pointer
// (found by import_rows_fuzz and body_reader_fuzz at their first input; suppressed for that header only, in
// tests/sanitizers/ubsan.supp). Bodies and uploads of every shape must still parse or fail with an Error.
TEST(FuzzRegressionTest, ParsersGiveARowSetOrAnError) {
  const std::string_view inputs[] = {
      "{}",
      "[{\"a\":1}]",
      "[[[[{\"a\":\"\\ud800\"}]]]]",
      "{\"a\":1e400}",
      "{\"a\":-0.0000000000000000000000000000000000001e-400}",
      std::string_view("{\"a\":\"x\0y\"}", 11),
      "[{\"NUMCOMPESO\":12,\"\":1,\"\":2},{\"NUMCOMPESO\":\"2,5\"},{\"NUMCOMPESO\":\"x\"}]",
  };
  for (const std::string_view input : inputs) {
    SCOPED_TRACE(std::string(input));
    try {
      const LoadedRows rows = ImportRows(input, RegionalSettings::Brazilian());
      for (size_t row = 0; row < rows.RowCount(); ++row) {
        for (size_t column = 0; column < rows.ColumnCount(); ++column) {
          try {
            (void)rows.AsInteger(row, rows.ColumnName(column));
          } catch (const Error&) {
          }
        }
      }
    } catch (const Error&) {
    }
    try {
      const JsonBody body = JsonBody::Parse(input);
      (void)body.AsText("a");
    } catch (const Error&) {
    }
  }
}

// A text parameter with a NUL inside used to reach the database cut short at the NUL ("1\0" found user 1;
// a device number "356...\0x" was stored as "356..."). It is refused whole now.
TEST(FuzzRegressionTest, ATextParameterWithANulIsRefusedWhole) {
  EXPECT_THROW(Params().Text(std::string_view("1\0", 2)), DatabaseError);
  EXPECT_THROW(Params().Text(std::string_view("\0", 1)), DatabaseError);
  EXPECT_NO_THROW(Params().Text("356938035643809"));
  EXPECT_NO_THROW(Params().Text(""));
}

// Requests whose bytes arrive cut anywhere, as the HTTP request fuzzer feeds them, and their bodies decoded
// by every charset rule: the pipeline answers each with a status it defines.
TEST(FuzzRegressionTest, RequestBodiesInEveryCharsetGetADefinedAnswer) {
  Router router;
  router.Post("v1/envio", [](const Request& request, Response& response) {
    response.Send(JsonBody::Parse(request.body).AsText("texto"));
  });
  const Pipeline pipeline(router, Credentials("app", "s3nh@Forte"));
  const std::string bodies[] = {"{\"texto\":\"a\xe7\"}", "{\"texto\":\"\xff\xfe\"}", "", "\xc3"};
  const std::string types[] = {"application/json; charset=ISO-8859-1", "application/json; charset=us-ascii",
                               "text/plain; charset=ANSI", "text/plain; charset=koi8-r", "application/json"};
  for (const std::string& body : bodies) {
    for (const std::string& type : types) {
      SCOPED_TRACE(type + " " + body);
      Request request;
      request.method = "POST";
      request.path = "/v1/envio";
      request.headers = {{"Authorization", "Basic YXBwOnMzbmhARm9ydGU="}, {"Content-Type", type}};
      request.body = DecodeBody(body, type);
      const Response response = pipeline.Handle(request);
      EXPECT_TRUE(response.status == 200 || response.status == 400 || response.status == 500)
          << response.status;
    }
  }
}

}  // namespace
}  // namespace korvanta
