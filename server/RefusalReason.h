#pragma once

#include <string_view>

namespace korvanta {

// Why a request got the 500 text of too many requests.
enum class RefusalReason {
  kConnections,  // no place came free within the queue wait, or too many were waiting already
  kPending,      // too many connections still sending their request
  kAddress,      // too many of them from the client's address
  kMemory,       // its body would not fit the memory budget (in time)
  kShare,        // its body would not fit its address's share of the memory (in time)
  kGuessing,     // its address used up its wrong guesses
  kStopping,     // the server began to stop: waiting then, or still sending when its drain passed
  kDisk,         // its answer found no room on disk to wait for its reader
};
constexpr std::string_view RefusalName(RefusalReason reason) noexcept {
  switch (reason) {
    case RefusalReason::kConnections:
      return "connections";
    case RefusalReason::kPending:
      return "pending";
    case RefusalReason::kAddress:
      return "address";
    case RefusalReason::kMemory:
      return "memory";
    case RefusalReason::kShare:
      return "share";
    case RefusalReason::kGuessing:
      return "guessing";
    case RefusalReason::kStopping:
      return "stopping";
    case RefusalReason::kDisk:
      return "disk";
  }
  return "connections";
}
inline constexpr RefusalReason kEveryRefusalReason[] = {
    RefusalReason::kConnections, RefusalReason::kPending,  RefusalReason::kAddress,  RefusalReason::kMemory,
    RefusalReason::kShare,       RefusalReason::kGuessing, RefusalReason::kStopping, RefusalReason::kDisk};

}  // namespace korvanta
