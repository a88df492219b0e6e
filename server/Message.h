#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "server/Http.h"

namespace korvanta {

// How a request and an answer look on the wire, for the listener, the fuzz targets and the tests alike: the
// request as handlers see it, from Beast's message, and the answer as it goes out, with the two HTML pages
// the server writes itself.

using WireRequest = boost::beast::http::request<boost::beast::http::string_body>;

// The request as handlers see it, from its head: the body follows once it has been read. Fields of a
// chunked body's trailer are never among the headers.
Request HeadOf(const WireRequest& message);

// The path of a request target: the origin form as it is ("/v1/fazenda?x" gives "/v1/fazenda"), the
// absolute form without scheme and authority ("http://host:8160/v1/fazenda" gives "/v1/fazenda").
std::string_view TargetPath(std::string_view target);

// The request body bytes decoded by the charset its Content-Type names, as UTF-8.
std::string DecodeBody(std::string bytes, std::string_view content_type);

// An answer ready to be written: the status line and headers, and a body that the message refers to.
// Moving it keeps the body where it is.
struct WireAnswer {
  std::shared_ptr<const std::string> body;
  boost::beast::http::response<boost::beast::http::span_body<const char>> message;
};

// `response` as it goes out: status line with its reason phrase, Date, Connection: close, the content
// type (text/html by default), the response's own headers, Content-Length; a response without a body gets
// the default page of its status.
WireAnswer ToWire(Response&& response);

// The head of `answer` as it goes out: status line, headers and the blank line after them.
std::string HeadText(const WireAnswer& answer);

// "Tue, 15 Dec 2026 10:21:56 GMT", the Date header of every answer sent at `now`. Every answer of the same
// second has the same text, so it is written once per second and thread; the reference holds until the
// thread's next call.
const std::string& HttpDate(std::time_t now);

// The answer (status 500) to a request beyond the server's places or its memory budget.
inline constexpr std::string_view kTooManyConnections =
    "Maximum number of concurrent connections exceeded.  Please try again later";

// A short text answer: the refusals of the listener and the stages.
Response PlainAnswer(int status, std::string text);

// The answer to an error that left a handler: status 500 and an HTML page with the message and the path.
Response FailurePage(std::string_view message, std::string_view path);

}  // namespace korvanta
