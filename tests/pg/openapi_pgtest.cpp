// docs/openapi.yaml against the server itself: the documented routes are exactly the routes the binary
// registers, every operation lists the pipeline's answers, and every documented route, called with its
// documented example, answers with a status, media type and body that the document describes.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/HttpClient.h"
#include "support/PgCluster.h"
#include "support/Process.h"
#include "support/ServerProcess.h"

#ifndef KORVANTA_OPENAPI_FILE
#error "KORVANTA_OPENAPI_FILE must name docs/openapi.yaml"
#endif

namespace korvanta::test {
namespace {

const char* const kMethods[] = {"get", "post", "put", "patch", "delete", "head", "options"};

// The answers every route can get from the pipeline, whatever the route does.
const char* const kPipelineAnswers[] = {"400", "401", "404", "405", "413", "431", "500"};

const YAML::Node& Document() {
  static const YAML::Node document = YAML::LoadFile(KORVANTA_OPENAPI_FILE);
  return document;
}

// The node a local "$ref" points at (one level of reference after another), or the node itself. (Nodes are
// rebound with reset(): assigning one yaml-cpp node to another would change the document.)
YAML::Node Resolve(const YAML::Node& start) {
  YAML::Node node(start);
  for (int depth = 0; node.IsMap() && std::as_const(node)["$ref"]; ++depth) {
    if (depth > 10) throw std::runtime_error("$ref loop");
    const std::string ref = std::as_const(node)["$ref"].as<std::string>();
    if (!ref.starts_with("#/")) throw std::runtime_error("not a local $ref: " + ref);
    YAML::Node target(Document());
    std::istringstream pieces(ref.substr(2));
    for (std::string piece; std::getline(pieces, piece, '/');) {
      const YAML::Node next = std::as_const(target)[piece];
      if (!next) throw std::runtime_error("$ref to nothing: " + ref);
      target.reset(next);
    }
    node.reset(target);
  }
  return node;
}

struct Operation {
  std::string method;    // "GET"
  std::string path;      // "/v1/acesso/usuario/{codusu}"
  std::string route;     // "GET /v1/acesso/usuario/:codusu", as the binary prints it
  YAML::Node operation;  // the operation object
};

std::vector<Operation> DocumentedOperations() {
  std::vector<Operation> operations;
  for (const auto& path : Document()["paths"]) {
    const std::string text = path.first.as<std::string>();
    const std::string pattern = std::regex_replace(text, std::regex("\\{([^}]*)\\}"), ":$1");
    for (const char* method : kMethods) {
      const YAML::Node operation = path.second[method];
      if (!operation) continue;
      std::string upper(method);
      std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
      operations.push_back({upper, text, upper + " " + pattern, operation});
    }
  }
  return operations;
}

std::vector<std::string> ServedRoutes() {
  SpawnRequest request;
  request.argv = {ServerProcess::Binary().string(), "--routes"};
  std::istringstream lines(RunChecked(request));
  std::vector<std::string> routes;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) routes.push_back(line);
  return routes;
}

TEST(OpenApi, DocumentsExactlyTheRoutesTheServerRegisters) {
  const std::vector<std::string> served = ServedRoutes();
  std::set<std::string> documented;
  for (const Operation& operation : DocumentedOperations())
    documented.insert(operation.route);

  ASSERT_FALSE(served.empty());
  for (const std::string& route : served)
    EXPECT_TRUE(documented.count(route)) << "served but not in docs/openapi.yaml: " << route;
  const std::set<std::string> served_set(served.begin(), served.end());
  EXPECT_EQ(served_set.size(), served.size()) << "a route is registered twice";
  for (const std::string& route : documented)
    EXPECT_TRUE(served_set.count(route)) << "in docs/openapi.yaml but not served: " << route;
}

TEST(OpenApi, EveryOperationDescribesSuccessAndThePipelineAnswers) {
  std::set<std::string> ids;
  for (const Operation& operation : DocumentedOperations()) {
    SCOPED_TRACE(operation.route);
    const YAML::Node responses = operation.operation["responses"];
    EXPECT_TRUE(responses["200"]);
    for (const char* status : kPipelineAnswers)
      EXPECT_TRUE(responses[status]) << "no " << status << " answer";
    const YAML::Node id = operation.operation["operationId"];
    ASSERT_TRUE(id);
    EXPECT_TRUE(ids.insert(id.as<std::string>()).second) << "operationId used twice";
  }
}

// The JSON text of a YAML example: quoted scalars are strings, plain ones numbers, true, false or null
// where they read as such.
void WriteJson(const YAML::Node& node, rapidjson::Writer<rapidjson::StringBuffer>& writer) {
  if (node.IsMap()) {
    writer.StartObject();
    for (const auto& member : node) {
      writer.Key(member.first.as<std::string>().c_str());
      WriteJson(member.second, writer);
    }
    writer.EndObject();
  } else if (node.IsSequence()) {
    writer.StartArray();
    for (const auto& element : node)
      WriteJson(element, writer);
    writer.EndArray();
  } else {
    const std::string text = node.as<std::string>();
    const bool plain = node.Tag() == "?";
    static const std::regex number("-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][-+]?[0-9]+)?");
    if (plain && (text == "true" || text == "false" || text == "null" || std::regex_match(text, number)))
      writer.RawValue(text.c_str(), text.size(), rapidjson::kNumberType);
    else
      writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
  }
}

std::string ToJson(const YAML::Node& node) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  WriteJson(node, writer);
  return buffer.GetString();
}

std::vector<std::string> Types(const YAML::Node& schema) {
  std::vector<std::string> types;
  const YAML::Node type = schema["type"];
  if (type && type.IsScalar()) types.push_back(type.as<std::string>());
  if (type && type.IsSequence())
    for (const auto& one : type)
      types.push_back(one.as<std::string>());
  return types;
}

bool HasJsonType(const rapidjson::Value& value, const std::vector<std::string>& types) {
  for (const std::string& type : types) {
    if (type == "null" && value.IsNull()) return true;
    if (type == "string" && value.IsString()) return true;
    if (type == "boolean" && value.IsBool()) return true;
    if (type == "number" && value.IsNumber()) return true;
    if (type == "integer" && (value.IsInt64() || value.IsUint64())) return true;
  }
  return false;
}

// A JSON array of rows: each row has the schema's members, in its order, with one of its JSON types.
void ExpectRows(const std::string& body, const YAML::Node& schema) {
  rapidjson::Document json;
  json.Parse(body.c_str(), body.size());
  ASSERT_FALSE(json.HasParseError()) << body.substr(0, 200);
  ASSERT_TRUE(json.IsArray()) << body.substr(0, 200);
  ASSERT_EQ(Types(schema), std::vector<std::string>{"array"});
  const YAML::Node items = Resolve(schema["items"]);
  const YAML::Node properties = items["properties"];
  ASSERT_TRUE(properties);
  std::vector<std::string> documented;
  for (const auto& property : properties)
    documented.push_back(property.first.as<std::string>());
  for (const auto& row : json.GetArray()) {
    ASSERT_TRUE(row.IsObject());
    std::vector<std::string> members;
    for (const auto& member : row.GetObject()) {
      const std::string name = member.name.GetString();
      members.push_back(name);
      const YAML::Node property = properties[name];
      if (!property) continue;  // reported by the comparison below
      EXPECT_TRUE(HasJsonType(member.value, Types(Resolve(property))))
          << "member " << name << " has a JSON type the document does not give";
    }
    ASSERT_EQ(members, documented) << "members differ from the document (names or order)";
  }
}

// The body against a schema of a text answer: a const, an enum or a pattern.
void ExpectText(const std::string& body, const YAML::Node& schema) {
  if (const YAML::Node value = schema["const"]) {
    EXPECT_EQ(body, value.as<std::string>());
  } else if (const YAML::Node values = schema["enum"]) {
    std::vector<std::string> allowed;
    for (const auto& one : values)
      allowed.push_back(one.as<std::string>());
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), body), allowed.end()) << "not documented: " << body;
  } else if (const YAML::Node pattern = schema["pattern"]) {
    EXPECT_TRUE(std::regex_search(body, std::regex(pattern.as<std::string>()))) << body;
  } else {
    ADD_FAILURE() << "the document gives no const, enum or pattern for this text answer";
  }
}

// The answer against the documented answer of its status.
void ExpectDocumented(const HttpResponse& answer, const YAML::Node& operation) {
  const YAML::Node response = Resolve(operation["responses"][std::to_string(answer.status)]);
  ASSERT_TRUE(response) << "status " << answer.status << " is not documented; body: " << answer.body;
  const std::string content_type = answer.Header("Content-Type").value_or("");
  const std::string media_type = content_type.substr(0, content_type.find(';'));
  const YAML::Node content = response["content"][media_type];
  ASSERT_TRUE(content) << "media type " << media_type << " is not documented for status " << answer.status;
  const YAML::Node schema = Resolve(content["schema"]);
  if (media_type == "application/json") {
    ExpectRows(answer.body, schema);
  } else {
    ExpectText(answer.body, schema);
  }
}

// The path with every parameter replaced by its documented example.
std::string ExamplePath(const Operation& operation) {
  std::string path = operation.path;
  for (const auto& listed : operation.operation["parameters"]) {
    const YAML::Node parameter = Resolve(listed);
    if (parameter["in"].as<std::string>() != "path") continue;
    const std::string placeholder = "{" + parameter["name"].as<std::string>() + "}";
    const YAML::Node example = parameter["example"];
    if (!example) throw std::runtime_error(operation.route + ": no example for " + placeholder);
    path.replace(path.find(placeholder), placeholder.size(), example.as<std::string>());
  }
  return path;
}

TEST(OpenApi, EveryRouteAnswersItsDocumentedExampleAsDocumented) {
  PgCluster& database = PgCluster::Shared();
  database.LoadSample(kPasswordOffset);
  ServerProcess server({.database = true});
  server.Start();

  for (const Operation& operation : DocumentedOperations()) {
    SCOPED_TRACE(operation.route);
    const std::string path = ExamplePath(operation);
    std::string body;
    if (const YAML::Node request_body = operation.operation["requestBody"]) {
      const YAML::Node body_spec = Resolve(request_body);
      const YAML::Node example = body_spec["content"]["application/json"]["example"];
      ASSERT_TRUE(example) << "no example request body";
      body = ToJson(example);
    }
    const HeaderList json = {{"Content-Type", "application/json"}};
    const HeaderList headers = body.empty() ? HeaderList{} : json;

    const HttpResponse answer = Request(server.Port(), operation.method, path, body, headers);
    ASSERT_EQ(answer.status, 200) << answer.body;
    ExpectDocumented(answer, operation.operation);
    // The documented examples are ones that succeed.
    EXPECT_EQ(answer.body.find("ERRO"), std::string::npos) << answer.body;

    const HttpResponse refused = Request(server.Port(), operation.method, path, body, headers, Auth::kNone);
    EXPECT_EQ(refused.status, 401);
    ExpectDocumented(refused, operation.operation);
  }
}

}  // namespace
}  // namespace korvanta::test
