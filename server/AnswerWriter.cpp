#include "server/AnswerWriter.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <optional>
#include <string>

#include "server/Awaiting.h"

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

// The reader reset the connection (nothing is written any more that would tell).
bool PeerGone(tcp::socket& socket) {
  pollfd state{socket.native_handle(), 0, 0};
  return ::poll(&state, 1, 0) > 0 && (state.revents & (POLLERR | POLLHUP)) != 0;
}

// The answer ends before its reader has taken it all: what went out to the reader is what it took, and the
// rest the kernel holds is dropped (the connection is reset when it closes), so that the reader sees the
// answer end where it was cut.
Written Cut(tcp::socket& socket, std::uint64_t& sent, std::uint64_t taken, Written how) {
  sent = taken;
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  return how;
}

}  // namespace

std::chrono::steady_clock::time_point Pace::NextReadBy(std::chrono::steady_clock::time_point start,
                                                       std::uint64_t moved) const {
  const auto earned = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(moved) / static_cast<double>(min_rate)));
  return std::min(std::chrono::steady_clock::now() + stall_timeout, start + stall_timeout + earned);
}

std::uint64_t WireSize(const ReadyAnswer& answer) {
  const std::uint64_t body = answer.spooled ? answer.spooled->Size() : answer.wire.body->size();
  return (answer.spooled ? answer.head.size() : HeadText(answer.wire).size()) + body;
}

namespace {

// What is left to write of an answer: from memory through Beast's serializer, or its head and then its
// body from its file (sendfile: the bytes go from the page cache to the socket).
class Outgoing {
 public:
  Outgoing(tcp::socket& socket, const ReadyAnswer& answer) : socket_(socket), answer_(answer) {
    if (!answer.spooled) serializer_.emplace(answer.wire.message);
  }

  bool Done() const {
    return serializer_ ? serializer_->is_done() : file_offset_ == static_cast<off_t>(answer_.spooled->Size());
  }

  // Writes what the socket takes now, counting it in `sent`; false on a failure other than a full queue.
  bool WriteNow(std::uint64_t& sent) {
    if (serializer_) {
      while (!serializer_->is_done()) {
        boost::system::error_code error;
        sent += http::write_some(socket_, *serializer_, error);
        if (error == asio::error::would_block || error == asio::error::try_again) return true;
        if (error) return false;
      }
      return true;
    }
    const int to = socket_.native_handle();
    const std::string& head = answer_.head;
    while (head_sent_ < head.size()) {
      const ssize_t n =
          ::send(to, head.data() + head_sent_, head.size() - head_sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) return Blocked();
      head_sent_ += static_cast<std::size_t>(n);
      sent += static_cast<std::uint64_t>(n);
    }
    const auto size = static_cast<off_t>(answer_.spooled->Size());
    while (file_offset_ < size) {
      const ssize_t n = ::sendfile(to, answer_.spooled->Descriptor(), &file_offset_,
                                   static_cast<std::size_t>(size - file_offset_));
      if (n < 0) return Blocked();
      if (n == 0) return false;  // the file ended early
      sent += static_cast<std::uint64_t>(n);
    }
    return true;
  }

 private:
  // A full send queue (or a signal) is no failure.
  static bool Blocked() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

  tcp::socket& socket_;
  const ReadyAnswer& answer_;
  std::optional<http::response_serializer<http::span_body<const char>>> serializer_;
  std::size_t head_sent_ = 0;
  off_t file_offset_ = 0;
};

}  // namespace

asio::awaitable<Written> WriteAnswer(tcp::socket& socket, const ReadyAnswer& answer, Pace pace,
                                     std::uint64_t& sent, const bool& stopped) {
  Outgoing outgoing(socket, answer);
  if (!outgoing.WriteNow(sent)) co_return Written::kFailed;
  // Written is not read: the answer has ended only once the reader has taken its last byte out of the
  // kernel's send queue, and until then the reader's pace is measured by what it took. A phone on a poor
  // link reading a long list slowly is served; one that stopped reading is cut, and what the kernel still
  // holds for it is dropped.
  const auto start = std::chrono::steady_clock::now();
  auto progress_at = start;
  std::uint64_t taken = sent - std::min(sent, Unsent(socket));
  auto look_again = std::chrono::milliseconds(5);
  asio::steady_timer tick(socket.get_executor());
  while (!outgoing.Done() || taken < sent) {
    if (stopped) co_return Cut(socket, sent, taken, Written::kStopped);
    using namespace asio::experimental::awaitable_operators;
    if (outgoing.Done()) {
      // All of it is in the kernel: look at what the reader takes, soon at first, then once a second.
      tick.expires_after(look_again);
      look_again = std::min<std::chrono::milliseconds>(look_again * 2, std::chrono::seconds(1));
      co_await tick.async_wait(kTuple);
      if (PeerGone(socket)) co_return Cut(socket, sent, taken, Written::kFailed);
    } else {
      tick.expires_after(std::chrono::seconds(1));
      const auto woken =
          co_await (socket.async_wait(tcp::socket::wait_write, kTuple) || tick.async_wait(kTuple));
      if (woken.index() == 0 && std::get<0>(std::get<0>(woken)) && !stopped)
        co_return Cut(socket, sent, taken, Written::kFailed);
      if (!outgoing.WriteNow(sent)) co_return Cut(socket, sent, taken, Written::kFailed);
    }
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t now_taken = sent - std::min(sent, Unsent(socket));
    if (now_taken > taken) {
      taken = now_taken;
      progress_at = now;
    }
    const auto beyond_grace = now - start - pace.stall_timeout;
    const double owed =
        std::chrono::duration<double>(beyond_grace).count() * static_cast<double>(pace.min_rate);
    if (now - progress_at > pace.stall_timeout ||
        (beyond_grace.count() > 0 && static_cast<double>(taken) < owed))
      co_return Cut(socket, sent, taken, Written::kCut);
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
