#pragma once

#include <cstddef>
#include <string_view>

#include "common/MemoryAccount.h"
#include "server/CompressedBlocks.h"
#include "server/Stage.h"

namespace korvanta {

inline constexpr std::size_t kCompressionThreshold = 1024;

// Out: compresses the answer's body (deflate or gzip, at the highest level) when it is longer than the
// threshold and the client accepts it, unless a later stage refused the request or a handler failed. A
// list's text is compressed as it is produced.
class CompressionStage final : public Stage {
 public:
  // `memory` counts what a list holds while it is built (none: uncounted).
  explicit CompressionStage(MemoryAccount* memory) noexcept
      : memory_(memory), remembered_(CompressedBlocks::kDefaultBytes, memory) {}
  bool Handle(Exchange& exchange, const Next& next) const override;

  // The Content-Encoding this stage gives a long answer to `request`: "deflate", "gzip" or empty.
  static std::string_view AnswerEncoding(const Request& request);
  // Writes a body still to be produced into the response as it is, uncompressed: for an answer that did
  // not come back through this stage (a later stage refused, or a failure).
  void ProduceUncompressed(Response& response) const;

 private:
  MemoryAccount* memory_;
  // The blocks of the lists compressed lately: a list built again with the same text is not compressed
  // again.
  mutable CompressedBlocks remembered_;
};

}  // namespace korvanta
