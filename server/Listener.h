#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "server/Pipeline.h"

namespace korvanta {

struct ListenerSettings {
  unsigned short port = 8160;
  int backlog = 15;
  // Whole requests being answered at once; the next whole request gets the 500 text.
  int max_connections = 32;
  // Connections still sending their request, which wait outside those places: at most this many in all,
  // and at most max_pending_per_address from one address (phones behind a carrier's NAT share one).
  int max_pending = 1024;
  int max_pending_per_address = 128;
  std::chrono::seconds head_timeout{10};   // the whole request head must arrive within this
  std::chrono::seconds stall_timeout{30};  // no read or write of a body may stall longer than this
  // Bytes per second a body (or an answer) must average beyond its first stall_timeout, so that a client
  // trickling a byte at a time cannot hold a connection for long.
  std::uint64_t min_rate = 500;
  std::uint64_t body_limit = 64ull << 20;  // larger bodies get 413
};

// The body a request with wrong or missing credentials may send before it is answered by the
// authentication stage without being read further.
inline constexpr std::uint64_t kUnauthenticatedBodyLimit = 1ull << 20;

// Accepts connections on all interfaces and serves each with one request and one answer, then closes it.
// One thread (the one that calls Run) does the socket work of every connection; the pipeline of each
// request runs on a worker thread of its own, so a handler may block on the database without holding up
// other connections.
class Listener {
 public:
  Listener(const Pipeline& pipeline, ListenerSettings settings);

  // Binds and listens; throws boost::system::system_error when it cannot.
  void Open();
  // Serves until Stop(); returns once the connections in progress have been answered.
  void Run();
  // Stops accepting; safe from any thread and from signal handlers run by the io_context.
  void Stop();

  boost::asio::io_context& Context() noexcept { return context_; }
  unsigned short Port() const;
  // Requests holding one of the places now.
  int InProgress() const noexcept { return active_.load(); }

 private:
  class Place;
  class Pending;
  boost::asio::awaitable<void> Accept();
  boost::asio::awaitable<void> Serve(boost::asio::ip::tcp::socket socket, boost::asio::ip::tcp::endpoint peer,
                                     Pending pending);
  boost::asio::awaitable<void> Refuse(boost::asio::ip::tcp::socket socket,
                                      boost::asio::ip::tcp::endpoint peer, std::string_view reason);
  void Linger(boost::beast::tcp_stream stream);
  // Hands the memory of large bodies and answers back to the system a moment after the last one is gone.
  void ReturnMemorySoon();
  boost::asio::awaitable<void> Drain(boost::beast::tcp_stream stream);

  const Pipeline& pipeline_;
  ListenerSettings settings_;
  boost::asio::io_context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<int> active_{0};
  // Touched by the socket thread only.
  int pending_ = 0;
  std::map<boost::asio::ip::address, int> pending_by_address_;
  int lingering_ = 0;
  boost::asio::steady_timer trim_timer_;
  boost::asio::thread_pool* workers_ = nullptr;  // while Run() runs
};

// The request body bytes decoded by the charset its Content-Type names, as UTF-8.
std::string DecodeBody(std::string bytes, std::string_view content_type);

// The path of a request target: the origin form as it is ("/v1/fazenda?x" gives "/v1/fazenda"), the
// absolute form without scheme and authority ("http://host:8160/v1/fazenda" gives "/v1/fazenda").
std::string_view TargetPath(std::string_view target);

}  // namespace korvanta
