/*
 * Looks up the parts of a request that handlers ask for and names response statuses. Absent
 * headers, parameters and query values come back empty rather than as errors, whereas the JSON
 * body must have been set through SetJson before Json is called. Header and Param return views
 * that own nothing, so they must not outlive the text they point to; QueryParam decodes and
 * returns its own string.
 */
#include "server/Http.h"

#include <algorithm>
#include <stdexcept>

#include "common/Error.h"
#include "common/Formats.h"
#include "common/Text.h"
#include "server/BodyReader.h"

namespace korvanta {

// The first of several equal names wins. An absent header looks like an empty one; HeaderCount
// tells them apart and reveals duplicates.
std::string_view Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (EqualsIgnoringAsciiCase(key, name)) return value;
  return {};
}

std::size_t Request::HeaderCount(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(), [name](const auto& header) {
    return EqualsIgnoringAsciiCase(header.first, name);
  }));
}

// Names must match exactly, case included, unlike those of headers and query parameters.
std::string_view Request::Param(std::string_view name) const {
  for (const auto& [key, value] : params)
    if (key == name) return value;
  return {};
}

int32_t Request::ParamAsIntegerOrZero(std::string_view name) const {
  try {
    return ParseInteger(Param(name));
  } catch (const ConvertError&) {
    // A missing or malformed number thus cannot be told from a real 0.
    return 0;
  }
}

// Splits before decoding, so an encoded "%26" inside a value does not end it. For "a=1&B=x%20y",
// the name "b" gives "x y"; a key without '=' gives an empty string.
std::string Request::QueryParam(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    size_t end = rest.find('&');
    std::string_view pair = rest.substr(0, end);
    // The npos case needs its own branch: npos + 1 wraps to 0, and the last pair would be read
    // again forever.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    size_t equals = pair.find('=');
    std::string_view key = pair.substr(0, equals);
    if (EqualsIgnoringAsciiCase(UrlDecode(key, true), name))
      return equals == std::string_view::npos ? std::string() : UrlDecode(pair.substr(equals + 1), true);
  }
  return {};
}

JsonBody& Request::Json() const {
  if (json_ == nullptr) throw std::logic_error("the request body was not read before its handler ran");
  return *json_;
}

void Request::SetJson(std::unique_ptr<JsonBody> json) {
  json_ = std::move(json);
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method not allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Request Entity Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    default:
      return "Unknown";
  }
}

}  // namespace korvanta
