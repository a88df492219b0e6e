#include "support/RawConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <stdexcept>
#include <string>

namespace korvanta::test {

RawConnection::RawConnection(int port, std::string_view source_address)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  // The port stays 0, so only the source address is fixed and the kernel picks the port.
  sockaddr_in source{};
  source.sin_family = AF_INET;
  // A failed socket() ends up here too, since bind fails on -1.
  if (::inet_pton(AF_INET, std::string(source_address).c_str(), &source.sin_addr) != 1 ||
      ::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
    throw std::runtime_error("cannot bind to " + std::string(source_address));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("connect failed");
}

bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    // send may take only part of the bytes; the rest goes out in the next round.
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

std::uint64_t RawConnection::Flood(std::uint64_t total, std::chrono::milliseconds timeout) {
  const std::string filler(64 * 1024, 'x');
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint64_t sent = 0;
  while (sent < total && std::chrono::steady_clock::now() < deadline) {
    pollfd poll_fd{fd_.Get(), POLLOUT, 0};
    // Waits in slices of 100 ms so that the deadline is still checked while the peer is not
    // reading.
    if (::poll(&poll_fd, 1, 100) <= 0) continue;
    if ((poll_fd.revents & (POLLERR | POLLHUP)) != 0) break;
    // The last piece is cut to fit: a total of 100000 is at most 65536 bytes and then 34464.
    const size_t size = static_cast<size_t>(std::min<std::uint64_t>(filler.size(), total - sent));
    // POLLOUT promises some room, not 64 KiB; without MSG_DONTWAIT the call could block past the
    // deadline.
    const ssize_t written = ::send(fd_.Get(), filler.data(), size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (written <= 0) break;
    sent += static_cast<std::uint64_t>(written);
  }
  return sent;
}

std::optional<std::string> RawConnection::ReadUntilClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd poll_fd{fd_.Get(), POLLIN, 0};
    if (::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t read = ::recv(fd_.Get(), buffer, sizeof buffer, 0);
    // A receive error such as a reset counts as closed as well.
    if (read <= 0) return received_;
    received_.append(buffer, static_cast<size_t>(read));
  }
}

bool RawConnection::ReadUntil(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Searches the whole buffer after each read, so a text split over two reads is found and one
  // that arrived earlier returns true without touching the socket.
  while (received_.find(text) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd poll_fd{fd_.Get(), POLLIN, 0};
    if (::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t read = ::recv(fd_.Get(), buffer, sizeof buffer, 0);
    if (read <= 0) return false;
    received_.append(buffer, static_cast<size_t>(read));
  }
  return true;
}

}  // namespace korvanta::test
