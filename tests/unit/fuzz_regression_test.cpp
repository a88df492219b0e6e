// Inputs kept from fuzzing (scripts/fuzz) and from the hostile-input tests, replayed through the code that
// once went wrong with them. Under the sanitizer build (scripts/test --sanitize) they also show that no
// undefined behaviour is left on these paths.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/Error.h"
#include "db/Database.h"
#include "db/Import.h"
#include "server/BodyReader.h"
#include "server/Message.h"
#include "server/Pipeline.h"
#include "server/Router.h"

namespace korvanta {
namespace {

// The first parse of any JSON text made rapidjson 1.1.0 add an offset to its empty stack's null pointer
// (found by import_rows_fuzz and body_reader_fuzz at their first input; suppressed for that header only, in
// tests/sanitizers/ubsan.supp). Bodies and uploads of every shape must still give their defined outcome:
// rows, a text, or an error with its message.
TEST(FuzzRegressionTest, ParsersGiveTheirDefinedOutcome) {
  struct Case {
    std::string_view input;
    std::string upload;  // "<rows> rows" read back as integers, or the import's error message
    std::string body;    // member "a" read as text, or the body reader's error message
  };
  const Case cases[] = {
      {"{}", "0 rows", ""},
      {"[{\"a\":1}]", "1 rows: 1", "The request body is not a JSON object"},
      // A lone surrogate is read as U+FFFD.
      {"[[[[{\"a\":\"\\ud800\"}]]]]", "'\xEF\xBF\xBD' is not a valid integer value",
       "The request body is not a JSON object"},
      // The parser refuses a number beyond double precision.
      {"{\"a\":1e400}", "JSON not defined",
       "The request body is not valid JSON: Number too big to be stored in double. (at character 5)"},
      {"{\"a\":-0.0000000000000000000000000000000000001e-400}", "1 rows: 0", "0"},
      {std::string_view("{\"a\":\"x\0y\"}", 11), "JSON not defined",
       "The request body is not valid JSON: Missing a closing quotation mark in string. (at character 7)"},
      {"[{\"NUMCOMPESO\":12,\"\":1,\"\":2},{\"NUMCOMPESO\":\"2,5\"},{\"NUMCOMPESO\":\"x\"}]",
       "'x' is not a valid floating point value", "The request body is not a JSON object"},
      {"[{\"NUMCOMPESO\":12,\"\":1,\"\":2},{\"NUMCOMPESO\":\"2,5\"}]", "2 rows: 12 1 1; 2 0 0",
       "The request body is not a JSON object"},
      // A text that ends inside a multi-byte character: the parser's UTF-8 check read past the buffer (found
      // by all three JSON fuzzers; ASan shows it in scripts/test --sanitize).
      {"{\"CODUSU\": {\"ld-\xe1", "JSON not defined",
       "The request body is not valid JSON: Invalid encoding in string. (at character 16)"},
      {"[{\"N\xf1"
       "A",
       "JSON not defined", "The request body is not a JSON object"},
      {"{\"a\":\"\xf0", "JSON not defined",
       "The request body is not valid JSON: Invalid encoding in string. (at character 6)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    std::string upload;
    try {
      const LoadedRows rows = ImportRows(c.input, RegionalSettings::Brazilian());
      upload = std::to_string(rows.RowCount()) + " rows";
      for (size_t row = 0; row < rows.RowCount(); ++row) {
        upload += row == 0 ? ":" : ";";
        for (size_t column = 0; column < rows.ColumnCount(); ++column)
          upload += " " + std::to_string(rows.AsInteger(row, rows.ColumnName(column)));
      }
    } catch (const Error& error) {
      upload = error.what();
    }
    EXPECT_EQ(upload, c.upload);

    std::string body;
    Request request;
    request.body = c.input;
    JsonBody::Read(request, JsonBody::Reading::kCopy);
    try {
      body = JsonBody::Of(request).AsText("a");
    } catch (const Error& error) {
      body = error.what();
    }
    EXPECT_EQ(body, c.body);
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

// Request bodies decoded by every charset rule: the JSON body stage refuses what a declared JSON body does
// not parse to (400), the body reader what any other body does not (the failure page, 500), and a body that
// decodes to a JSON object reaches the handler (200 with the member's text).
TEST(FuzzRegressionTest, RequestBodiesInEveryCharsetGetTheirDefinedAnswer) {
  Router router;
  router.Post("v1/envio", [](const Request& request, Response& response) {
    response.Send(JsonBody::Of(request).AsText("texto"));
  });
  const Pipeline pipeline(router, Credentials("app", "s3nh@Forte"));
  const std::string bodies[] = {"{\"texto\":\"a\xe7\"}", "{\"texto\":\"\xff\xfe\"}", "", "\xc3"};
  struct Case {
    std::string type;
    // The answer to each of the bodies above: its status, and for 200 its text.
    std::pair<int, std::string> answers[4];
  };
  const Case cases[] = {
      {"application/json; charset=ISO-8859-1",
       {{200, "a\u00e7"}, {200, "\u00ff\u00fe"}, {400, "Invalid JSON"}, {400, "Invalid JSON"}}},
      {"application/json; charset=us-ascii",
       {{200, "a?"}, {200, "??"}, {400, "Invalid JSON"}, {400, "Invalid JSON"}}},
      {"text/plain; charset=ANSI", {{200, "a\u00e7"}, {200, "\u00ff\u00fe"}, {500, ""}, {500, ""}}},
      {"text/plain; charset=koi8-r", {{500, ""}, {500, ""}, {500, ""}, {500, ""}}},
      {"application/json",
       {{400, "Invalid JSON"}, {400, "Invalid JSON"}, {400, "Invalid JSON"}, {400, "Invalid JSON"}}},
  };
  for (const Case& c : cases) {
    for (size_t b = 0; b < std::size(bodies); ++b) {
      SCOPED_TRACE(c.type + ", body " + std::to_string(b));
      Request request;
      request.method = "POST";
      request.path = "/v1/envio";
      request.headers = {
          {"Host", "x"}, {"Authorization", "Basic YXBwOnMzbmhARm9ydGU="}, {"Content-Type", c.type}};
      request.body = DecodeBody(bodies[b], c.type);
      const Response response = pipeline.Handle(request);
      const auto& [status, text] = c.answers[b];
      EXPECT_EQ(response.status, status);
      if (status == 500) {
        EXPECT_NE(response.Body().find("Error 500: Internal Server Error"), std::string::npos);
      } else {
        EXPECT_EQ(response.Body(), text);
      }
    }
  }
}

}  // namespace
}  // namespace korvanta
