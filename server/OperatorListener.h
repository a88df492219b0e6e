#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "server/Observe.h"

namespace korvanta {

// The operators' listener, apart from the app's port: GET /metrics (Prometheus' text format), GET /live
// (200 while the event loop runs) and GET /ready (200 when the database answers, else 503). No
// credentials: bind it to loopback or to a network only the monitoring reaches. Its connections do not
// take the places of the app's requests.
class OperatorListener {
 public:
  struct Hooks {
    std::function<bool()> database_answers;  // may block up to ~2 s; never run on the socket thread
    std::function<Gauges()> gauges;
  };
  OperatorListener(boost::asio::io_context& context, boost::asio::ip::tcp::endpoint endpoint,
                   const Observer& observer, Hooks hooks);
  ~OperatorListener();

  // Binds and listens; throws boost::system::system_error when it cannot.
  void Open();
  // Stops accepting; call on the listener's event loop.
  void Stop();
  unsigned short Port() const;

 private:
  boost::asio::awaitable<void> Accept();
  boost::asio::awaitable<void> Serve(boost::asio::ip::tcp::socket socket);
  bool Ready();

  boost::asio::io_context& context_;
  boost::asio::ip::tcp::endpoint endpoint_;
  boost::asio::ip::tcp::acceptor acceptor_;
  const Observer& observer_;
  Hooks hooks_;
  int open_connections_ = 0;
  // Readiness probes run here, one at a time; the last result is kept for a second.
  boost::asio::thread_pool probe_thread_{1};
  std::chrono::steady_clock::time_point probed_at_{};
  bool ready_ = false;
};

}  // namespace korvanta
