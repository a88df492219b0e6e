#pragma once

#include "server/Pipeline.h"

namespace korvanta {

// The stages of the pipeline, in the order a request passes them on its way in.

// Out: compresses the answer's body (deflate or gzip, at the highest level) when it is longer than the
// threshold and the client accepts it, unless a later stage refused the request or a handler failed. A
// list's text is compressed as it is produced.
class CompressionStage final : public Stage {
 public:
  // `memory` counts what a list holds while it is built (none: uncounted).
  explicit CompressionStage(MemoryAccount* memory) noexcept : memory_(memory) {}
  bool Handle(Exchange& exchange, const Next& next) const override;

 private:
  MemoryAccount* memory_;
};

// In: parses a JSON body (POST, PUT, PATCH with application/json); broken JSON gets 400 "Invalid JSON".
// Out, always: a handler's JSON content becomes the body, with the JSON content type.
class JsonBodyStage final : public Stage {
 public:
  bool Handle(Exchange& exchange, const Next& next) const override;
};

// In: the credentials' verdict made at the head: a refusal ends the request.
class AuthenticationStage final : public Stage {
 public:
  bool Handle(Exchange& exchange, const Next& next) const override;
};

// The router's match: 404, 405 with Allow, or the handler, given the path parameters and its body reader.
// Errors leaving the handler go on to the pipeline, which answers them with the failure page.
class RoutingStage final : public Stage {
 public:
  bool Handle(Exchange& exchange, const Next& next) const override;
};

// The Content-Encoding the compression stage gives a long answer to `request`: "deflate", "gzip" or empty.
std::string_view AnswerEncoding(const Request& request);

// Writes a body still to be produced into the response as it is, uncompressed.
void ProduceBody(Response& response, MemoryAccount* memory);

inline constexpr size_t kCompressionThreshold = 1024;

}  // namespace korvanta
