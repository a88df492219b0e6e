#include "server/AnswerWriter.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <sstream>

namespace korvanta {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// The bytes written to `socket` that its peer has not taken yet (still in the kernel's send queue).
std::uint64_t Unsent(tcp::socket& socket) {
  int queued = 0;
  if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::uint64_t>(queued);
}

}  // namespace

std::chrono::steady_clock::time_point Pace::NextReadBy(std::chrono::steady_clock::time_point start,
                                                       std::uint64_t moved) const {
  const auto earned = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(moved) / static_cast<double>(min_rate)));
  return std::min(std::chrono::steady_clock::now() + stall_timeout, start + stall_timeout + earned);
}

std::uint64_t WireSize(const WireAnswer& answer) {
  std::ostringstream head;
  head << answer.message.base();
  return head.str().size() + answer.body->size();
}

asio::awaitable<Written> WriteAnswer(tcp::socket& socket, const WireAnswer& answer, Pace pace,
                                     std::uint64_t& sent, const bool& stopped) {
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  http::response_serializer<http::span_body<const char>> serializer(answer.message);
  // Writes what the socket takes now; false on a failure other than a full send queue.
  const auto write_now = [&]() {
    while (!serializer.is_done()) {
      boost::system::error_code write_error;
      sent += http::write_some(socket, serializer, write_error);
      if (write_error == asio::error::would_block || write_error == asio::error::try_again) return true;
      if (write_error) return false;
    }
    return true;
  };
  if (!write_now()) co_return Written::kFailed;
  // A phone on a poor link reading a long list slowly is served; one that stopped reading is cut.
  const auto start = std::chrono::steady_clock::now();
  auto progress_at = start;
  std::uint64_t taken_before = 0;
  asio::steady_timer tick(socket.get_executor());
  while (!serializer.is_done()) {
    if (stopped) co_return Written::kStopped;
    using namespace asio::experimental::awaitable_operators;
    tick.expires_after(std::chrono::seconds(1));
    const auto woken =
        co_await (socket.async_wait(tcp::socket::wait_write, kTuple) || tick.async_wait(kTuple));
    if (woken.index() == 0 && std::get<0>(std::get<0>(woken)) && !stopped) co_return Written::kFailed;
    if (!write_now()) co_return Written::kFailed;
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t taken = sent - std::min(sent, Unsent(socket));
    if (taken > taken_before) {
      taken_before = taken;
      progress_at = now;
    }
    const auto beyond_grace = now - start - pace.stall_timeout;
    const double owed =
        std::chrono::duration<double>(beyond_grace).count() * static_cast<double>(pace.min_rate);
    if (now - progress_at > pace.stall_timeout ||
        (beyond_grace.count() > 0 && static_cast<double>(taken) < owed))
      co_return Written::kCut;
  }
  co_return Written::kWhole;
}

asio::awaitable<void> DiscardRest(boost::beast::tcp_stream& stream, std::uint64_t most,
                                  std::chrono::seconds in_all, std::chrono::seconds between_reads,
                                  const bool& stopped) {
  const auto deadline = std::chrono::steady_clock::now() + in_all;
  char sink[16 * 1024];
  std::uint64_t drained = 0;
  while (drained < most && !stopped) {
    // A deadline once set covers only the next operation: it is set again before each read.
    stream.expires_at(std::min(deadline, std::chrono::steady_clock::now() + between_reads));
    auto [error, read] =
        co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (error) break;
    drained += read;
  }
}

}  // namespace korvanta
