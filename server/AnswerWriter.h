#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "server/Job.h"
#include "server/Message.h"

namespace korvanta {

// How fast a client must move bytes, sending a body or taking an answer: never standing still for
// `stall_timeout`, and averaging `min_rate` bytes a second once the first `stall_timeout` has passed.
struct Pace {
  std::chrono::seconds stall_timeout{};
  std::uint64_t min_rate = 0;

  // When the next read of a body must have finished: within the stall timeout from now, and within the
  // stall timeout from `start` plus one second for every `min_rate` bytes `moved` so far.
  std::chrono::steady_clock::time_point NextReadBy(std::chrono::steady_clock::time_point start,
                                                   std::uint64_t moved) const;
};

enum class Written {
  kWhole,    // every byte went out
  kFailed,   // the connection failed (the client left)
  kCut,      // its reader fell behind the pace
  kStopped,  // `stopped` was set (the server stops and the drain has passed)
};

// Writes `answer` (its body from memory or from its file on disk) on `socket` at its reader's pace: what the
// socket takes at once goes at once, the rest as the reader takes it, measured by what the reader has taken
// (written less what still waits in the kernel's send queue) and looked at every second whatever the
// kernel's wake-ups. It ends when the reader has taken the last byte, or is cut by the pace. `sent`: the
// bytes the reader took.
boost::asio::awaitable<Written> WriteAnswer(boost::asio::ip::tcp::socket& socket, const ReadyAnswer& answer,
                                            Pace pace, std::uint64_t& sent, const bool& stopped);

// Reads and discards what the client still sends after its answer: at most `most` bytes, for at most
// `in_all`, `between_reads` between reads, and not once `stopped` is set.
boost::asio::awaitable<void> DiscardRest(boost::beast::tcp_stream& stream, std::uint64_t most,
                                         std::chrono::seconds in_all, std::chrono::seconds between_reads,
                                         const bool& stopped);

// The bytes of `answer` on the wire: its head and its body.
std::uint64_t WireSize(const ReadyAnswer& answer);

}  // namespace korvanta
