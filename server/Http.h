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
  unsigned version = 11;                                     // HTTP/1.1: 11, HTTP/1.0: 10
  std::string path;                                          // the target without its query, as sent
  std::string query;                                         // the text after '?', as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  // Decoded by the charset of its Content-Type, as UTF-8. Once the body reader has parsed it in place
  // (JsonBody), this is no longer the text received.
  std::string body;
  std::vector<std::pair<std::string, std::string>> params;  // path parameters, URL-decoded
  // The client a trusted proxy stated, as "203.0.113.5"; empty when the peer itself is the client.
  std::string client;

  // The first header of that name (letter case ignored), or empty.
  std::string_view Header(std::string_view name) const;
  // How many headers of that name (letter case ignored) the request has.
  std::size_t HeaderCount(std::string_view name) const;
  // The path parameter of that name, or empty.
  std::string_view Param(std::string_view name) const;
  // The path parameter as a 32-bit integer; 0 when it is not an integer text.
  int32_t ParamAsIntegerOrZero(std::string_view name) const;
  // The URL-decoded query parameter of that name, or empty.
  std::string QueryParam(std::string_view name) const;

  // The body reader of this request: the JSON body stage's parse, or the one the routing stage made before
  // the handler ran. It owns the parsed body; reading an upload hands its buffer on to be decoded in
  // place, which changes the reader, never the request a handler sees.
  JsonBody& Json() const;
  void SetJson(std::unique_ptr<JsonBody> json);
  bool HasJson() const noexcept { return json_ != nullptr; }

 private:
  std::shared_ptr<JsonBody> json_;
};

// One HTTP response. Handlers set a text body or JSON content; stages and the router set the rest.
// A body is a text, a producer that writes it piece by piece when the answer is made (a list's JSON text,
// row by row), or a buffer shared with other answers, which nobody changes.
class Response {
 public:
  // A result text, sent as the whole body.
  void Send(std::string text) {
    body_ = std::make_shared<std::string>(std::move(text));
    produced_.reset();
  }
  // A body shared with other answers; nobody may change it.
  void SendShared(std::shared_ptr<const std::string> body) {
    body_ = std::move(body);
    produced_.reset();
  }
  // A body written piece by piece when the answer is made.
  void SendProduced(JsonArray producer) {
    body_.reset();
    produced_.emplace(std::move(producer));
  }
  // A row-set JSON array, or nothing when the query gave no rows (the client then gets the default page).
  void SetContent(std::optional<JsonArray> content) { content_ = std::move(content); }

  int status = 200;
  std::string content_type;  // empty: "text/html; charset=utf-8"
  // The registered pattern the path matched ("/v1/safra/:ano"), empty for none: what lines and counters
  // name a request by.
  std::string_view route;
  std::vector<std::pair<std::string, std::string>> headers;
  // Of a body compressed on the way out: the size of the text it was (what building it cost); 0 otherwise.
  std::size_t uncompressed_size = 0;
  // A sign-in refused for a wrong user or password: a guess, counted against the client's address.
  bool sign_in_refused = false;
  // The answer is the 500 text of too many requests, given for want of memory.
  bool memory_refused = false;

  bool HasBody() const noexcept { return body_ != nullptr || produced_.has_value(); }
  // A body still to be produced.
  bool Produced() const noexcept { return produced_.has_value(); }
  JsonArray TakeProducer() {
    JsonArray producer = std::move(*produced_);
    produced_.reset();
    return producer;
  }
  // The body's bytes (empty while it is still to be produced).
  const std::string& Body() const noexcept {
    static const std::string kNone;
    return body_ != nullptr ? *body_ : kNone;
  }
  // The body's bytes for the wire; null when there is none.
  std::shared_ptr<const std::string> TakeBody() noexcept { return std::move(body_); }
  std::optional<JsonArray>& Content() noexcept { return content_; }

 private:
  std::shared_ptr<const std::string> body_;
  std::optional<JsonArray> produced_;
  std::optional<JsonArray> content_;
};

using Handler = std::function<void(const Request&, Response&)>;

// Reason phrases of the status line, as the mobile app and the office tools have always seen them.
std::string_view ReasonPhrase(int status);

}  // namespace korvanta
