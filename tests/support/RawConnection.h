#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/Process.h"

namespace korvanta::test {

// A TCP connection to the server on loopback, for requests sent piece by piece, from a chosen loopback
// source address (127.0.0.2 is another client than 127.0.0.1).
class RawConnection {
 public:
  explicit RawConnection(int port, std::string_view source_address = "127.0.0.1");

  // Sends what the socket takes (MSG_NOSIGNAL: the server may already have closed the connection); false
  // once it is closed.
  bool Send(std::string_view bytes);
  // Sends `total` bytes of filler as fast as the server reads them, until it is done or the connection
  // fails; returns the bytes sent.
  std::uint64_t Flood(std::uint64_t total, std::chrono::milliseconds timeout);
  // Reads until the server closes the connection or `timeout` passes; nullopt when it is still open.
  std::optional<std::string> ReadUntilClosed(std::chrono::milliseconds timeout);
  // Reads until `text` has arrived (true), the connection closes or `timeout` passes (false).
  bool ReadUntil(std::string_view text, std::chrono::milliseconds timeout);
  const std::string& Received() const { return received_; }
  int Fd() const { return fd_.Get(); }

 private:
  UniqueFd fd_;
  std::string received_;
};

}  // namespace korvanta::test
