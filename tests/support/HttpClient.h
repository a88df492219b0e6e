#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/Credentials.h"

namespace korvanta::test {

// Plain HTTP/1.1 over a TCP socket on 127.0.0.1. The server closes the connection after every answer, so a
// request is one connection: send, then read until the server closes.

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  std::string raw;          // the answer exactly as received
  std::string status_line;  // "HTTP/1.1 200 OK"
  int status = 0;
  std::string reason;  // "OK"
  HeaderList headers;  // in the order received
  std::string body;    // after the header block; de-chunked when Transfer-Encoding is chunked

  // Value of the first header of that name (letter case ignored), trimmed.
  std::optional<std::string> Header(std::string_view name) const;
  // Number of headers of that name.
  std::size_t HeaderCount(std::string_view name) const;
};

// Whether the helpers add "Authorization: Basic <kAuthUser:kAuthPassword>". They never add it when the
// headers given already hold an Authorization header.
enum class Auth { kDefault, kNone };

// Sends `bytes` and returns everything the server writes until it closes the connection. Throws
// std::runtime_error when the connection fails or the answer takes longer than `timeout`.
std::string SendRaw(int port, std::string_view bytes,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Splits a raw answer into status, headers and body. Throws std::runtime_error when it has no status line
// or no end of the header block.
HttpResponse Parse(std::string_view raw);

// "Basic " followed by the Base64 of "user:password".
std::string BasicAuth(std::string_view user, std::string_view password);

// Any request: "METHOD path HTTP/1.1", Host, the Authorization of `auth`, `headers`, and Content-Length
// when there is a body or the method is POST, PUT or PATCH.
HttpResponse Request(int port, std::string_view method, std::string_view path, std::string_view body = {},
                     const HeaderList& headers = {}, Auth auth = Auth::kDefault);
HttpResponse Get(int port, std::string_view path, const HeaderList& headers = {}, Auth auth = Auth::kDefault);
// An empty content_type sends no Content-Type header.
HttpResponse Post(int port, std::string_view path, std::string_view body,
                  std::string_view content_type = "application/json", const HeaderList& headers = {},
                  Auth auth = Auth::kDefault);

// The value of one sample ("korvanta_refused_total{reason=\"memory\"}") in Prometheus' text format, or of
// the operators' listener on `metrics_port` right now; 0 when absent.
double MetricSample(std::string_view metrics, std::string_view name);
double MetricSample(int metrics_port, std::string_view name);

// A JSON object whose members are all strings: {"name":"text",...}. Uploads travel this way, as JSON text
// inside a string member.
std::string StringMembersBody(const std::vector<std::pair<std::string, std::string>>& members);

// Decompress a response body: raw DEFLATE data (no zlib header) and a gzip stream. Throw
// std::runtime_error on corrupt or incomplete data.
std::string Inflate(std::string_view raw_deflate);
std::string Gunzip(std::string_view gzip);

}  // namespace korvanta::test
