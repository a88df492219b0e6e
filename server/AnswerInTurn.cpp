#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "server/Awaiting.h"
#include "server/Connection.h"
#include "server/Job.h"
#include "server/ListLine.h"
#include "server/Listener.h"
#include "server/OnWorker.h"

namespace korvanta {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<std::shared_ptr<const ReadyAnswer>> Listener::AnswerInTurn(Connection& connection,
                                                                           Request request,
                                                                           HeadVerdict verdict) {
  // The whole request waits for its turn: a place (or its list's build), at most the queue wait.
  if (const auto refused = admission_.Whole(connection.entry, std::chrono::steady_clock::now()))
    co_return Refused(*refused);
  const std::string_view route = verdict.match.route;
  // A list goes through the line, which shares its builds (lists known to be small skip the slots); any
  // other request is decoded, run through the pipeline and its answer put together on a worker, since a
  // handler may wait on the database; a request that nothing can keep waiting (the status page, refusals)
  // is answered right here. A failure there (out of memory) drops the connection.
  const bool list = request.method == "GET" && !verdict.NeverWaits();
  connection.list = list;
  if (list) {
    std::string key = connection.target;
    key += ' ';
    key += pipeline_.AnswerEncoding(request);
    auto job =
        std::make_shared<Job>(Job{pipeline_, std::move(request), std::move(verdict), &memory_, spool_});
    const std::shared_ptr<ListLine::Build> build = line_.Enter(
        std::move(key), route, [job] { return (*job)(); }, connection.client);
    const BuildOutcome outcome = co_await AwaitBuild(connection, *build);
    admission_.StopWaiting(connection.entry);
    switch (outcome) {
      case BuildOutcome::kDone:
        co_return build->result;
      case BuildOutcome::kLate:
        co_return Refused(stopping_ ? RefusalReason::kStopping : RefusalReason::kConnections);
      case BuildOutcome::kLeft:
      case BuildOutcome::kStopped:
        connection.record.route = route;
        connection.record.outcome = outcome == BuildOutcome::kStopped ? "stopped" : "abandoned";
        if (outcome == BuildOutcome::kLeft) observer_.Abandoned(route);
        co_return nullptr;
    }
  }
  const bool placed = co_await AwaitPlace(connection);
  admission_.StopWaiting(connection.entry);
  if (!placed) co_return Refused(stopping_ ? RefusalReason::kStopping : RefusalReason::kConnections);
  constexpr std::size_t kImmediateBody = 64 * 1024;
  const bool immediate = request.body.size() <= kImmediateBody && verdict.NeverWaits();
  Job job{pipeline_, std::move(request), std::move(verdict), &memory_, spool_};
  std::shared_ptr<const ReadyAnswer> answer;
  // (No co_await inside a conditional expression: GCC 12 miscompiles it.)
  if (immediate) {
    answer = job();
  } else {
    answer = co_await OnWorker(*workers_, std::move(job));
  }
  // The place is given back as soon as the answer is ready to go out, so that a client that connects
  // again the moment it has read its answer finds it free.
  admission_.GivePlaceBack(connection.entry);
  co_return answer;
}

asio::awaitable<bool> Listener::AwaitPlace(Connection& connection) {
  if (admission_.AskPlace(connection.entry)) co_return true;
  connection.turn.expires_at(connection.entry.Deadline());
  while (!connection.entry.HoldsPlace() && !stopping_) {
    auto [error] = co_await connection.turn.async_wait(kTuple);
    if (!error) break;  // its deadline passed
  }
  co_return connection.entry.HoldsPlace();
}

asio::awaitable<Listener::BuildOutcome> Listener::AwaitBuild(Connection& connection, ListLine::Build& build) {
  using namespace asio::experimental::awaitable_operators;
  tcp::socket& socket = connection.stream.socket();
  connection.turn.expires_at(connection.entry.Deadline());
  bool watching = true;
  while (!build.done) {
    if (!build.started && (stopping_ || std::chrono::steady_clock::now() >= connection.entry.Deadline())) {
      line_.Leave(build);  // its turn did not come in time
      co_return BuildOutcome::kLate;
    }
    if (build.started) admission_.StopWaiting(connection.entry);
    if (connection.cut) {  // the server is stopping and the drain has passed
      line_.Leave(build);
      co_return BuildOutcome::kStopped;
    }
    // Until its build starts, a request also waits for its deadline; while it watches its socket, it
    // also hears of a client that left.
    bool readable = false;
    if (!build.started && watching) {
      const auto woken = co_await (build.changed.async_wait(kTuple) || connection.turn.async_wait(kTuple) ||
                                   socket.async_wait(tcp::socket::wait_read, kTuple));
      readable = woken.index() == 2;
    } else if (!build.started) {
      co_await (build.changed.async_wait(kTuple) || connection.turn.async_wait(kTuple));
    } else if (watching) {
      const auto woken =
          co_await (build.changed.async_wait(kTuple) || socket.async_wait(tcp::socket::wait_read, kTuple));
      readable = woken.index() == 1;
    } else {
      co_await build.changed.async_wait(kTuple);
    }
    if (!readable || build.done) continue;
    // The socket can be read: the client closed its side or reset the connection (it left), or sent
    // more (nothing to tell from that: stop watching).
    char byte = 0;
    boost::system::error_code peek_error;
    const std::size_t peeked = socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, peek_error);
    if (peek_error == asio::error::would_block || peek_error == asio::error::try_again) continue;
    watching = false;
    if (peeked > 0 && !peek_error) continue;
    line_.Leave(build);
    // A request that leaves a build already running waits for it to end, since its worker is busy.
    if (!build.started) co_return BuildOutcome::kLeft;
    while (!build.done)
      co_await build.changed.async_wait(kTuple);
    co_return BuildOutcome::kLeft;
  }
  co_return BuildOutcome::kDone;
}

}  // namespace korvanta
