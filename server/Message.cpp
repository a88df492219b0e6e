/*
 * Converts between Beast's wire messages and the server's own Request and Response. On the way in,
 * HeadOf copies the method, path, query and headers out of the message, while DecodeBody
 * separately turns body bytes into UTF-8. On the way out, ToWire consumes a Response, such as one
 * from PlainAnswer or FailurePage, into a WireAnswer whose message points into the body held
 * beside it. HeadText prints the head of that result. Between calls only HttpDate keeps state: one
 * locale for the process and one text per thread.
 */
#include "server/Message.h"

#include <locale.h>
#include <time.h>

#include <boost/beast/http/write.hpp>
#include <ctime>
#include <sstream>
#include <utility>

#include "common/PerSecondText.h"
#include "common/Text.h"

namespace korvanta {

namespace http = boost::beast::http;

namespace {

// A Latin-1 byte equals its code point, so a byte from 0x80 up becomes exactly two UTF-8 bytes:
// 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9. The reserve allows for one such byte in
// eight; more of them only cost a reallocation.
std::string Latin1ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Works byte by byte, which leaves multi-byte UTF-8 characters intact because the five escaped
// characters are ASCII.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The page of a response without a body: "<HTML><BODY><B>200 OK</B></BODY></HTML>".
std::string DefaultPage(int status) {
  return "<HTML><BODY><B>" + std::to_string(status) + " " + std::string(ReasonPhrase(status)) +
         "</B></BODY></HTML>";
}

}  // namespace

Request HeadOf(const WireRequest& message) {
  Request request;
  request.method = std::string(message.method_string());
  request.version = message.version();
  const std::string_view target = message.target();
  request.path = std::string(TargetPath(target));
  const size_t question = target.find('?');
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  for (const auto& field : message)
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return request;
}

std::string_view TargetPath(std::string_view target) {
  if (!target.starts_with('/')) {
    // The absolute form a proxy may send: "http://host:8160/v1/fazenda?x".
    const size_t scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      const size_t path = target.find_first_of("/?", scheme + 3);
      target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
      if (target.starts_with('?')) return "/";
    }
  }
  return target.substr(0, target.find('?'));
}

std::string DecodeBody(std::string bytes, std::string_view content_type) {
  const auto names = [content_type](std::string_view charset) {
    return ContainsIgnoringAsciiCase(content_type, charset);
  };
  // These are substring tests, and their order decides. Bytes pass through unchanged when no
  // charset is named, when it is UTF-8, and when none of the tests below matches.
  if (!names("CHARSET") || names("UTF-8")) return bytes;
  if (names("ISO-8859-1") || names("ANSI")) return Latin1ToUtf8(bytes);
  // The replacement is per byte, so a two-byte UTF-8 letter sent as ASCII becomes two question
  // marks.
  if (names("ASCII")) {
    for (char& c : bytes)
      if (static_cast<unsigned char>(c) > 127) c = '?';
  }
  return bytes;
}

const std::string& HttpDate(std::time_t now) {
  // %a and %b follow the locale; naming the C locale keeps the day and month names English
  // whatever the process has set.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  thread_local PerSecondText date;
  return date.At(now, [now](std::string& text) {
    struct tm utc {};
    gmtime_r(&now, &utc);
    char written[40];
    // strftime_l returns the length without the terminator: 29 for a four-digit year, which fits
    // the 40 bytes.
    text.assign(written, strftime_l(written, sizeof written, "%a, %d %b %Y %H:%M:%S GMT", &utc, c_locale));
  });
}

WireAnswer ToWire(Response&& response) {
  WireAnswer answer;
  auto& message = answer.message;
  message.result(static_cast<http::status>(response.status));
  message.version(11);
  message.reason(ReasonPhrase(response.status));
  message.set(http::field::date, HttpDate(std::time(nullptr)));
  message.set(http::field::connection, "close");
  if (response.HasBody()) {
    message.set(http::field::content_type,
                response.content_type.empty() ? "text/html; charset=utf-8" : response.content_type);
    answer.body = response.TakeBody();
    if (answer.body == nullptr) answer.body = std::make_shared<const std::string>();  // never produced
  } else {
    message.set(http::field::content_type, "text/html; charset=utf-8");
    answer.body = std::make_shared<const std::string>(DefaultPage(response.status));
  }
  // insert appends where set replaces, so several headers of one name, such as Set-Cookie, all go
  // out.
  for (auto& [name, value] : response.headers)
    message.insert(name, value);
  // The span points into the string that answer.body owns, so that pointer must live until the
  // message is written. Both branches above leave it non-null, which the dereference relies on.
  message.body() = {answer.body->data(), answer.body->size()};
  // Content-Length is derived from the span's size, so this has to follow the body assignment.
  message.prepare_payload();
  return answer;
}

Response PlainAnswer(int status, std::string text) {
  Response response;
  response.status = status;
  response.Send(std::move(text));
  return response;
}

Response FailurePage(std::string_view message, std::string_view path) {
  Response response;
  response.status = 500;
  response.content_type = "text/html; charset=utf-8";
  std::string page =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Error 500: Internal Server Error</title>"
      "</head><body><h1>Error 500: Internal Server Error</h1><p>";
  // The page is declared UTF-8: bytes that are not (a path's %ff) show as U+FFFD.
  page += HtmlEscape(ValidUtf8(message));
  page += "</p><p>";
  page += HtmlEscape(ValidUtf8(path));
  page += "</p></body></html>";
  response.Send(std::move(page));
  return response;
}

std::string HeadText(const WireAnswer& answer) {
  std::ostringstream head;
  head << answer.message.base();
  return head.str();
}

}  // namespace korvanta
