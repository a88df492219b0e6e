#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/Json.h"

namespace korvanta {

class JsonBody;

// One HTTP request as handlers and pipeline stages see it.
class Request {
 public:
  std::string method;                                        // "GET", "POST", ...
  std::string path;                                          // the target without its query, as sent
  std::string query;                                         // the text after '?', as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;  // decoded by the charset of its Content-Type, as UTF-8
  std::vector<std::pair<std::string, std::string>> params;  // path parameters, URL-decoded
  // The JSON object of the body, as the JSON body stage parsed it (in place, so `body` is no longer the
  // text received), or as JsonBody::Of parsed it for the handler.
  mutable std::shared_ptr<JsonBody> json;

  // The first header of that name (letter case ignored), or empty.
  std::string_view Header(std::string_view name) const;
  // The path parameter of that name, or empty.
  std::string_view Param(std::string_view name) const;
  // The path parameter as a 32-bit integer; 0 when it is not an integer text.
  int32_t ParamAsIntegerOrZero(std::string_view name) const;
  // The URL-decoded query parameter of that name, or empty.
  std::string QueryParam(std::string_view name) const;
};

// One HTTP response. Handlers set a text body or JSON content; stages and the router set the rest.
class Response {
 public:
  // A result text, sent as the whole body.
  void Send(std::string text) {
    body_ = std::move(text);
    has_body_ = true;
  }
  // A row-set JSON array, or nothing when the query gave no rows (the client then gets the default page).
  void SetContent(std::optional<JsonArray> content) { content_ = std::move(content); }

  int status = 200;
  std::string content_type;  // empty: "text/html; charset=utf-8"
  // The registered pattern the path matched ("/v1/safra/:ano"), empty for none: what lines and counters
  // name a request by.
  std::string_view route;
  std::vector<std::pair<std::string, std::string>> headers;

  bool HasBody() const noexcept { return has_body_; }
  const std::string& Body() const noexcept { return body_; }
  std::string TakeBody() noexcept { return std::move(body_); }
  std::optional<JsonArray>& Content() noexcept { return content_; }

 private:
  std::string body_;
  bool has_body_ = false;
  std::optional<JsonArray> content_;
};

using Handler = std::function<void(const Request&, Response&)>;

// Reason phrases of the status line, as the mobile app and the office tools have always seen them.
std::string_view ReasonPhrase(int status);

}  // namespace korvanta
