/*
 * Serves operators over HTTP on a listener of its own: the metrics text, a liveness answer and a
 * readiness answer that depends on the database. Open binds the port and starts the Accept loop,
 * which spawns one Serve coroutine per connection; Serve reads a single request, answers it and
 * closes. Readiness probes run on probe_thread_, so waiting for the database does not block the
 * io_context. The coroutines use the listener's members, so it must outlive them.
 */
#include "server/OperatorListener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "server/Awaiting.h"
#include "server/Observe.h"
#include "server/OnWorker.h"

namespace korvanta {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Monitoring scrapes a few times a minute: a handful of connections at once is plenty, and more are closed.
constexpr int kMaxConnections = 8;
// Applied afresh to the read and to the write, so a connection can take up to twice this, plus the
// time of a probe.
constexpr auto kReadTimeout = std::chrono::seconds(5);
constexpr auto kProbeKept = std::chrono::seconds(1);

// no-store keeps caches from replaying an old health state. prepare_payload comes last because it
// takes Content-Length from the body.
http::response<http::string_body> Answer(http::status status, std::string body, const char* type) {
  http::response<http::string_body> answer(status, 11);
  answer.set(http::field::content_type, type);
  answer.set(http::field::connection, "close");
  answer.set(http::field::cache_control, "no-store");
  answer.body() = std::move(body);
  answer.prepare_payload();
  return answer;
}

}  // namespace

OperatorListener::OperatorListener(asio::io_context& context, tcp::endpoint endpoint,
                                   const Observer& observer, Hooks hooks)
    : context_(context),
      endpoint_(endpoint),
      acceptor_(context),
      observer_(observer),
      hooks_(std::move(hooks)) {}

// Waits for a running probe, which uses hooks_ and the kept result, before any member is
// destroyed.
OperatorListener::~OperatorListener() {
  probe_thread_.join();
}

// These calls throw on failure, for example when the port is taken. The address option only has an
// effect on bind if it is set first.
void OperatorListener::Open() {
  acceptor_.open(endpoint_.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint_);
  acceptor_.listen();
  asio::co_spawn(context_, Accept(), asio::detached);
}

// Closing makes the pending accept fail, and Accept then leaves its loop because the acceptor is
// no longer open. Connections already being served run to their end.
void OperatorListener::Stop() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

// Asks the socket, so it gives the real port even when the endpoint named port 0. It throws unless
// the acceptor is open.
unsigned short OperatorListener::Port() const {
  return acceptor_.local_endpoint().port();
}

asio::awaitable<void> OperatorListener::Accept() {
  while (acceptor_.is_open()) {
    auto [error, socket] = co_await acceptor_.async_accept(kTuple);
    if (error) {
      // Only a closed acceptor ends the loop; after another error, such as a client that is
      // already gone, accepting goes on.
      if (!acceptor_.is_open()) break;
      continue;
    }
    if (open_connections_ >= kMaxConnections) continue;  // the socket closes as it goes
    asio::co_spawn(context_, Serve(std::move(socket)), asio::detached);
  }
}

// Runs on the probe thread: one probe at a time, its result kept for a second, so a balancer asking
// often does not open a database connection each time.
bool OperatorListener::Ready() {
  const auto now = std::chrono::steady_clock::now();
  // The epoch value stands for no probe yet. With a probe finished at 10.0 s, a call at 10.6 s
  // reuses its result and one at 11.0 s probes again.
  if (probed_at_ != std::chrono::steady_clock::time_point{} && now - probed_at_ < kProbeKept) return ready_;
  // Without a hook the answer is not ready.
  ready_ = hooks_.database_answers && hooks_.database_answers();
  // Read again after the probe, so that a slow one still has its result kept for the full second.
  probed_at_ = std::chrono::steady_clock::now();
  return ready_;
}

asio::awaitable<void> OperatorListener::Serve(tcp::socket socket) {
  ++open_connections_;
  // Lowers the count on every way out, including the early co_return. The count is a plain int, so
  // Accept and Serve must not run on two threads at once.
  struct Count {
    int& open;
    ~Count() { --open; }
  } count{open_connections_};

  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  // A request that carries a body fails the read, and its connection closes without an answer.
  parser.body_limit(0);
  stream.expires_after(kReadTimeout);
  auto [error, ignored_size] = co_await http::async_read(stream, buffer, parser, kTuple);
  if (error) co_return;

  const http::request<http::empty_body>& request = parser.get();
  const std::string_view target = request.target();
  const std::string_view path = target.substr(0, target.find('?'));
  http::response<http::string_body> answer;
  // The path is checked before the method: a POST to an unknown path gets 404, one to /metrics
  // gets 405 with the Allow header.
  if (path != "/metrics" && path != "/live" && path != "/ready") {
    answer = Answer(http::status::not_found, "Not Found\n", "text/plain; charset=utf-8");
  } else if (request.method() != http::verb::get) {
    answer = Answer(http::status::method_not_allowed, "Method Not Allowed\n", "text/plain; charset=utf-8");
    answer.set(http::field::allow, "GET");
  } else if (path == "/metrics") {
    answer = Answer(http::status::ok, observer_.MetricsText(hooks_.gauges ? hooks_.gauges() : Gauges{}),
                    "text/plain; version=0.0.4; charset=utf-8");
  } else if (path == "/live") {
    answer = Answer(http::status::ok, "live\n", "text/plain; charset=utf-8");
  } else {
    // Named first: GCC 12 miscompiles a lambda temporary inside a co_await expression.
    auto probe = [this] { return Ready(); };
    const bool ready = co_await OnWorker(probe_thread_, probe);
    answer = ready ? Answer(http::status::ok, "ready\n", "text/plain; charset=utf-8")
                   : Answer(http::status::service_unavailable, "database not answering\n",
                            "text/plain; charset=utf-8");
  }
  // Sets a new deadline, since the one for the read kept running during the probe.
  stream.expires_after(kReadTimeout);
  co_await http::async_write(stream, answer, kTuple);
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace korvanta
