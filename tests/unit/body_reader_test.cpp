#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/Error.h"
#include "server/BodyReader.h"
#include "server/Http.h"

namespace korvanta {
namespace {

// The kind of the error `action` raises, or "none".
template <typename Action>
std::string ErrorKind(Action action) {
  try {
    action();
  } catch (const Error& error) {
    return error.Kind();
  }
  return "none";
}

std::string Nested(size_t depth, const std::string& open, const std::string& inner,
                   const std::string& close) {
  std::string text;
  for (size_t i = 0; i < depth; ++i)
    text += open;
  text += inner;
  for (size_t i = 0; i < depth; ++i)
    text += close;
  return text;
}

// A request whose body is `text`, given its body reader as the routing stage (or, reading in place, the JSON
// body stage) gives it.
class Posted {
 public:
  explicit Posted(std::string text, JsonBody::Reading reading = JsonBody::Reading::kCopy) {
    request_.body = std::move(text);
    JsonBody::Read(request_, reading);
  }
  bool IsJson() const { return request_.Json().IsJson(); }
  // What a handler reads; throws JsonError when the body is no JSON object.
  const JsonBody& Body() const { return JsonBody::Of(request_); }

 private:
  Request request_;
};

// Member "a" as text, or the message of the error reading it raises.
std::string FirstRead(const Posted& posted) {
  try {
    return posted.Body().AsText("a");
  } catch (const Error& error) {
    return error.what();
  }
}

TEST(JsonBody, NamesMatchWithoutLetterCaseAndTheFirstMemberWins) {
  EXPECT_EQ(Posted(R"({"CODUSU": 7})").Body().AsInteger("codusu"), 7);
  EXPECT_EQ(Posted(R"({"codusu": 1, "codusu": 2})").Body().AsInteger("codusu"), 1);
  EXPECT_EQ(Posted(R"({"Senha": "a", "SENHA": "b"})").Body().AsText("senha"), "a");

  const Posted posted(R"( {"Imei": "x1", "n": 12.50} )");
  const JsonBody& body = posted.Body();
  const JsonBody::Member* imei = body.Find("IMEI");
  ASSERT_NE(imei, nullptr);
  EXPECT_EQ(imei->name, "Imei");
  EXPECT_EQ(imei->kind, JsonBody::Kind::String);
  EXPECT_EQ(body.Find("n")->Text(), "12.50");
  EXPECT_EQ(body.Find("imei2"), nullptr);
}

TEST(JsonBody, OnlyTheObjectsOwnMembersAreKept) {
  const Posted posted(R"({"outer": {"codusu": 9, "inner": [{"senha": 1}]}, "list": [{"codusu": 8}]})");
  const JsonBody& body = posted.Body();
  EXPECT_EQ(body.Find("codusu"), nullptr);
  EXPECT_EQ(body.Find("senha"), nullptr);
  EXPECT_EQ(body.AsInteger("codusu"), 0);
  ASSERT_NE(body.Find("outer"), nullptr);
  EXPECT_EQ(body.Find("outer")->kind, JsonBody::Kind::Object);
  EXPECT_EQ(body.Find("list")->kind, JsonBody::Kind::Array);
}

TEST(JsonBody, ReadsMembersAsIntegers) {
  const struct {
    const char* value;                // JSON of the member codusu; nullptr leaves it out
    std::optional<int32_t> expected;  // nullopt: the read fails with a conversion error
  } cases[] = {
      {"7", 7},
      {"7.9", 7},
      {"-7.9", -7},
      {"1e2", 100},
      {"0.5e1", 5},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", {}},
      {"3e10", {}},
      {"1e-400", 0},
      {"1.7976931348623157e308", {}},
      {"1.8e308", {}},
      {R"("7")", 7},
      {R"("-12")", -12},
      {R"("7a")", {}},
      {R"("7.5")", {}},
      {R"("")", {}},
      {"true", 1},
      {"false", 0},
      {"null", 0},
      {nullptr, 0},
      {"[1]", {}},
      {"{}", {}},
      {R"({"codusu": 7})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(absent)");
    const Posted posted(c.value != nullptr ? std::string(R"({"codusu": )") + c.value + "}"
                                           : R"({"outro": 1})");
    const JsonBody& body = posted.Body();
    if (c.expected) {
      EXPECT_EQ(body.AsInteger("codusu"), *c.expected);
    } else {
      EXPECT_EQ(ErrorKind([&] { body.AsInteger("codusu"); }), "EConvertError");
    }
  }
}

TEST(JsonBody, ReadsMembersAsText) {
  const struct {
    const char* value;     // JSON of the member senha; nullptr leaves it out
    const char* expected;  // nullptr: the read fails with a conversion error
  } cases[] = {
      {"1234", "1234"},
      {"12.50", "12.5"},
      {"-0.1", "-0.1"},
      {"1e20", "1E20"},
      {"-1e-400", "0"},
      {"1.8e308", nullptr},
      {"1.5e-6", "1.5E-6"},
      {"0.1234567890123456", "0.123456789012346"},
      {R"("abc")", "abc"},
      {R"("a\nb\t\"c\"\\\/\u00e7\u00ED")", "a\nb\t\"c\"\\/\xC3\xA7\xC3\xAD"},
      {R"("[{\"id\": 1}]")", "[{\"id\": 1}]"},
      {"true", "true"},
      {"false", "false"},
      {"null", ""},
      {nullptr, ""},
      {"[1]", nullptr},
      {R"({"a": "b"})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(absent)");
    const std::string text =
        c.value != nullptr ? std::string(R"({"senha": )") + c.value + "}" : R"({"outro": 1})";
    const Posted posted(text);
    const JsonBody& body = posted.Body();
    if (c.expected != nullptr) {
      EXPECT_EQ(body.AsText("senha"), c.expected);
    } else {
      EXPECT_EQ(ErrorKind([&] { body.AsText("senha"); }), "EConvertError");
    }
  }
}

TEST(JsonBody, ABodyThatIsNoJsonObjectIsRefusedAtTheFirstRead) {
  const std::string cases[] = {
      "",
      " \r\n\t",
      "[]",
      "[1]",
      R"([{"codusu": 1}])",
      "7",
      R"("x")",
      "null",
      "{",
      R"({"a": 1,})",
      R"({"a": 1} {"b": 2})",
      R"({"a": 1}])",
      "{'a': 1}",
      R"({"a": "\q"})",
      R"({"a": 1e400})",                   // beyond the range of a double
      "{\"a\": \"\xff\"}",                 // not UTF-8
      std::string("{\"a\": 1}\0 {}", 12),  // a NUL character ends no JSON text
      Nested(100000, R"({"a": )", "1", ""),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    const Posted posted(text);
    EXPECT_EQ(ErrorKind([&] { posted.Body(); }), "EJSONException");
  }
}

// The JSON body stage reads a body declared as JSON where it stands, and answers 400 to one that is no JSON
// at all; the routing stage reads any other body from a copy without the blanks and control characters
// around it. A handler's first read then gives member "a", or why the body is no JSON object.
TEST(JsonBody, EachReadingTellsWhyABodyIsNoJsonObject) {
  const std::string kNotAnObject = "The request body is not a JSON object";
  const struct {
    std::string text;
    std::optional<std::string> in_place;  // the first read of the body read in place; nullopt: no JSON
    std::string copy;                     // the first read of the body read from a copy
  } cases[] = {
      {R"({"a": 1})", "1", "1"},
      {" \r\n{\"a\": 1}\t ", "1", "1"},
      {"\x01{\"a\": 1}\x1f", {}, "1"},
      {"", {}, "The request body is empty; a JSON object was expected"},
      {" \x01 ", {}, "The request body is empty; a JSON object was expected"},
      {"[1]", kNotAnObject, kNotAnObject},
      {" \"{\" ", kNotAnObject, kNotAnObject},
      {"[1", {}, kNotAnObject},
      {R"({"a": 1,})",
       {},
       "The request body is not valid JSON: Missing a name for object member. (at character 8)"},
      {std::string("{\"a\": 1}\0 {}", 12),
       "The request body is not valid JSON: a NUL character follows the object (at character 8)",
       "The request body is not valid JSON: a NUL character follows the object (at character 8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Posted in_place(c.text, JsonBody::Reading::kInPlace);
    EXPECT_EQ(in_place.IsJson(), c.in_place.has_value());
    if (c.in_place) {
      EXPECT_EQ(FirstRead(in_place), *c.in_place);
    }
    EXPECT_EQ(FirstRead(Posted(c.text)), c.copy);
  }
}

TEST(JsonBody, DeepNestingInsideAMemberParsesAndFailsOnlyWhenRead) {
  const size_t depth = 100000;
  const Posted posted(R"({"a": )" + Nested(depth, "[", "", "]") + R"(, "b": )" +
                      Nested(depth, R"({"x": )", "1", "}") + R"(, "c": 5})");
  const JsonBody& body = posted.Body();
  EXPECT_EQ(body.AsInteger("c"), 5);
  EXPECT_EQ(ErrorKind([&] { body.AsInteger("a"); }), "EConvertError");
  EXPECT_EQ(ErrorKind([&] { body.AsText("a"); }), "EConvertError");
  EXPECT_EQ(ErrorKind([&] { body.AsText("b"); }), "EConvertError");
}

}  // namespace
}  // namespace korvanta
