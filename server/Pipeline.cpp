#include "server/Pipeline.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include "common/Base64.h"
#include "common/JsonReading.h"
#include "common/MemoryAccount.h"
#include "common/Text.h"
#include "server/BodyReader.h"
#include "server/Compression.h"
#include "server/Observe.h"

namespace korvanta {

namespace {

constexpr std::string_view kRealm = "Enter credentials";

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

void Refuse(Response& response, int status, std::string text) {
  response.status = status;
  response.Send(std::move(text));
}

bool Encoded(const Response& response) {
  for (const auto& [name, value] : response.headers)
    if (EqualsIgnoringAsciiCase(name, "Content-Encoding")) return true;
  return false;
}

void CompressionStage(const Request& request, Response& response) {
  // A JSON array may already have been compressed while it was written (WriteJsonContent).
  if (!response.HasBody() || Encoded(response)) return;
  const Encoding encoding = ChooseEncoding(request.Header("Accept-Encoding"));
  if (encoding == Encoding::kIdentity) return;
  const std::string& body = response.Body();
  if (body.size() <= kCompressionThreshold) return;
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return;
  std::string compressed = Compress(body, encoding);
  response.Send(std::move(compressed));
  response.headers.emplace_back("Content-Encoding", std::string(EncodingName(encoding)));
}

// The body a JSON array is written into. When the answer may be compressed, the text goes into the
// compressor as it is produced once it has passed the compression threshold, so that a long list costs
// about its compressed size; otherwise it is kept whole. What it holds counts against the memory budget.
class BodySink final : public JsonSink {
 public:
  explicit BodySink(Encoding encoding) : encoding_(encoding) {}

  void Write(std::string_view piece) override {
    if (compressor_) {
      compressor_->Write(piece);
      Charge(compressor_->Size());
      return;
    }
    // Kept in blocks of about a megabyte while it grows, so that a long text is never copied into ever
    // larger buffers; a block that size is mapped on its own, and goes back to the system as soon as it
    // has been joined into the body.
    if (pieces_.empty() || pieces_.back().size() >= kKeptBlock) {
      pieces_.emplace_back();
      if (size_ >= kKeptBlock) pieces_.back().reserve(kKeptBlock + 128 * 1024);
    }
    pieces_.back() += piece;
    size_ += piece.size();
    if (encoding_ != Encoding::kIdentity && size_ > kCompressionThreshold) {
      compressor_.emplace(encoding_, CompressionThreads());
      for (const std::string& kept : pieces_)
        compressor_->Write(kept);
      pieces_.clear();
      Charge(compressor_->Size());
      return;
    }
    Charge(size_);
  }

  // Puts the text, or its compressed form, into the response.
  void Finish(Response& response) {
    if (compressor_) {
      response.Send(compressor_->Finish());
      response.headers.emplace_back("Content-Encoding", std::string(EncodingName(encoding_)));
      return;
    }
    if (pieces_.size() == 1) {
      response.Send(std::move(pieces_.front()));
      return;
    }
    std::string text;
    text.reserve(size_);
    for (std::string& kept : pieces_) {
      text += kept;
      kept = std::string();
    }
    response.Send(std::move(text));
  }

 private:
  void Charge(std::size_t bytes) {
    charge_.Resize(bytes);
    if (!MemoryAccount::Within(0)) throw MemoryBudgetExceeded();
  }

  Encoding encoding_;
  std::vector<std::string> pieces_;
  std::size_t size_ = 0;
  std::optional<ParallelCompressor> compressor_;
  MemoryCharge charge_;
  static constexpr std::size_t kKeptBlock = 1024 * 1024;
};

// The way out of the JSON body stage for a handler's JSON array: its text becomes the body. `compress`:
// the stages after this one returned normally, so the compression stage will work on the answer; it is
// then done here, as the text is produced. A failure while the array is produced (a database error
// halfway through a list) gives the failure page, or the refusal text when the memory budget is spent.
bool WriteJsonContent(const Request& request, Response& response, bool compress) {
  JsonArray content = std::move(*response.Content());
  response.SetContent(std::nullopt);
  const Encoding encoding =
      compress ? ChooseEncoding(request.Header("Accept-Encoding")) : Encoding::kIdentity;
  try {
    BodySink body(encoding);
    std::move(content).WriteTo(body);
    body.Finish(response);
    response.content_type = "application/json; charset=UTF-8";
    return true;
  } catch (const MemoryBudgetExceeded&) {
    CountRefusal("memory");
    Refuse(response, 500, std::string(kTooManyConnections));
  } catch (const std::exception& error) {
    ReportHandlerFailure(error);
    SetFailurePage(response, error.what(), request.path);
  }
  return false;
}

}  // namespace

Credentials::Credentials(std::string_view user, std::string_view password)
    : user_(Hash(user)), password_(Hash(password)) {}

Credentials::Digest Credentials::Hash(std::string_view text) {
  // The digest implementation is looked up once: looking it up is most of the cost of hashing a short text.
  static const EVP_MD* const sha256 = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  Digest digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, sha256, nullptr);
  return digest;
}

bool Credentials::Match(std::string_view user, std::string_view password) const {
  const Digest user_digest = Hash(user), password_digest = Hash(password);
  // Both comparisons always run, so the time does not tell which half was wrong.
  const bool user_ok = CRYPTO_memcmp(user_digest.data(), user_.data(), user_.size()) == 0;
  const bool password_ok = CRYPTO_memcmp(password_digest.data(), password_.data(), password_.size()) == 0;
  return user_ok & password_ok;
}

void SetFailurePage(Response& response, std::string_view message, std::string_view path) {
  response.status = 500;
  response.content_type = "text/html; charset=utf-8";
  response.SetContent(std::nullopt);
  std::string page =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Error 500: Internal Server Error</title>"
      "</head><body><h1>Error 500: Internal Server Error</h1><p>";
  // The page is declared UTF-8: bytes that are not (a path's %ff) show as U+FFFD.
  page += HtmlEscape(ValidUtf8(message));
  page += "</p><p>";
  page += HtmlEscape(ValidUtf8(path));
  page += "</p></body></html>";
  response.Send(std::move(page));
}

Response Pipeline::Handle(Request& request, Router::Match match) const {
  Response response;
  // The route is looked up first, for the lines and counters that name the request by it; the request
  // reaches it only if the stages before the router pass it on.
  response.route = match.route;
  const RequestScope scope(request.method, match.route);
  // Compression stage: nothing to do on the way in; on the way out only after a normal return.
  if (JsonBodyStage(request, response, match)) CompressionStage(request, response);
  return response;
}

bool Pipeline::JsonBodyStage(Request& request, Response& response, Router::Match& match) const {
  const bool carries_body = request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
  if (carries_body && request.Header("Content-Type").find("application/json") != std::string_view::npos) {
    // One parse serves the stage and the handler: the body is decoded in place and kept with the request.
    auto parsed = std::make_shared<JsonBody>(JsonBody::ParseInPlace(request.body));
    if (!parsed->IsJson()) {
      Refuse(response, 400, "Invalid JSON");
      return false;
    }
    request.json = std::move(parsed);
  }
  bool normal = AuthenticationStage(request, response, match);
  // On the way out, always: JSON content becomes the body.
  if (response.Content()) normal = WriteJsonContent(request, response, normal) && normal;
  return normal;
}

std::optional<Response> Pipeline::CheckCredentials(const Request& request) const {
  std::optional<Response> refusal;
  auto refuse = [&refusal](int status, std::string text) -> std::optional<Response>& {
    refusal.emplace();
    Refuse(*refusal, status, std::move(text));
    return refusal;
  };
  std::string credentials(TrimAsciiWhitespace(request.Header("Authorization")));
  if (credentials.empty()) credentials = request.QueryParam("Authorization");
  if (credentials.empty()) {
    refuse(401, "Authorization not found")
        ->headers.emplace_back("WWW-Authenticate", "Basic realm=\"" + std::string(kRealm) + "\"");
    return refusal;
  }
  if (!StartsWithIgnoringAsciiCase(credentials, "basic ")) {
    refuse(401, "Invalid authorization type");
    return refusal;
  }
  const std::optional<std::string> decoded =
      Base64Decode(TrimAsciiWhitespace(std::string_view(credentials).substr(6)));
  if (!decoded) {
    refuse(401, "Unauthorized");
    return refusal;
  }
  // user:password; pieces after a second colon are ignored.
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos) {
    refuse(500, "List index out of bounds (1)");
    return refusal;
  }
  const std::string_view user = std::string_view(*decoded).substr(0, colon);
  std::string_view password = std::string_view(*decoded).substr(colon + 1);
  password = password.substr(0, password.find(':'));
  if (!credentials_.Match(user, password)) {
    refuse(401, "Unauthorized");
    return refusal;
  }
  return std::nullopt;
}

bool Pipeline::AuthenticationStage(Request& request, Response& response, Router::Match& match) const {
  if (std::optional<Response> refusal = CheckCredentials(request)) {
    refusal->route = response.route;
    response = std::move(*refusal);
    return false;
  }
  return Route(request, response, match);
}

bool Pipeline::Route(Request& request, Response& response, Router::Match& match) {
  if (match.outcome == Router::Match::kNotFound) {
    Refuse(response, 404, "Not Found");
    return true;
  }
  if (match.outcome == Router::Match::kMethodNotAllowed) {
    Refuse(response, 405, "Method Not Allowed");
    response.headers.emplace_back("Allow", match.allow);
    return true;
  }
  request.params = std::move(match.params);
  try {
    (*match.handler)(request, response);
    return true;
  } catch (const MemoryBudgetExceeded&) {
    // Answered like a request beyond the places: the app tries again later.
    CountRefusal("memory");
    response = Response();
    response.route = match.route;
    Refuse(response, 500, std::string(kTooManyConnections));
    return false;
  } catch (const std::exception& error) {
    ReportHandlerFailure(error);
    SetFailurePage(response, error.what(), request.path);
  } catch (...) {
    SetFailurePage(response, "Unknown error", request.path);
  }
  return false;
}

}  // namespace korvanta
