// Which build a request for a list is served by: one still waiting for its turn, one started that has not
// sent its statement yet (its database connection is being opened), or the next one. The builds' work is a
// test function that stands where the statement would be sent; the line, its workers and the admission are
// the server's own. This thread is the socket thread: it enters requests and runs the line's events.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "common/SmallList.h"
#include "common/StatementGate.h"
#include "server/Environment.h"
#include "server/ListLine.h"
#include "server/Listener.h"
#include "server/Observe.h"

namespace korvanta {
namespace {

using namespace std::chrono_literals;

const boost::asio::ip::address kPhone = boost::asio::ip::make_address("192.0.2.7");

template <typename Future>
bool Ready(const Future& future) {
  return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// A build's work held at two points: before its statement (its connection being opened) and after it.
struct HeldWork {
  std::promise<void> connected, finish;
  std::promise<void> statement_sent;
  std::shared_future<void> connected_future = connected.get_future().share();
  std::shared_future<void> finish_future = finish.get_future().share();
  std::future<void> statement_future = statement_sent.get_future();
  int runs = 0;

  ListLine::Work Work() {
    return [this]() -> std::shared_ptr<const ReadyAnswer> {
      ++runs;
      connected_future.wait();
      StatementGate::StatementStarts();
      statement_sent.set_value();
      finish_future.wait();
      return std::make_shared<ReadyAnswer>();
    };
  }
};

class ListLineTest : public ::testing::Test {
 protected:
  ListLineTest()
      : memory(std::numeric_limits<std::int64_t>::max(), 10s),
        admission(ListenerSettingsFrom(DeploymentSettings{}, 0).admission, memory, Observer::Quiet()),
        line(context, admission, 4, true, 10s) {
    line.SetWorkers(&workers, &builders, nullptr);
  }
  ~ListLineTest() override {
    workers.join();
    builders.join();
    // The builds' ends, posted by the workers, are heard before the line goes (a test that stopped early
    // leaves some).
    context.restart();
    context.run_for(200ms);
    line.SetWorkers(nullptr, nullptr, nullptr);
  }

  // Runs the line's events until `done` holds (the workers report back through them).
  void RunUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the line never got there";
      context.restart();
      context.run_for(5ms);
    }
  }

  std::shared_ptr<ListLine::Build> Enter(const std::string& key, ListLine::Work work) {
    return line.Enter(key, "/v1/fazenda", std::move(work), kPhone);
  }

  boost::asio::io_context context;
  MemoryAccount memory;
  Admission admission;
  ListLine line;
  boost::asio::thread_pool workers{2}, builders{2};
};

TEST_F(ListLineTest, ARequestJoinsAStartedBuildUntilItsStatementIsSent) {
  HeldWork first, second;
  const auto build = Enter("/v1/fazenda gzip", first.Work());
  RunUntil([&] { return build->started; });

  // The build is opening its connection: a request for the same list is served by it.
  const auto joined = Enter("/v1/fazenda gzip", second.Work());
  EXPECT_EQ(joined, build);
  EXPECT_EQ(build->waiters, 2);
  // Another list, or the same one in another encoding, is a build of its own.
  HeldWork other;
  const auto plain = Enter("/v1/fazenda identity", other.Work());
  EXPECT_NE(plain, build);

  // Its statement is sent: a later request waits for the next build, which reads after it came.
  first.connected.set_value();
  RunUntil([&] { return Ready(first.statement_future); });
  const auto next = Enter("/v1/fazenda gzip", second.Work());
  EXPECT_NE(next, build);
  EXPECT_FALSE(next->started);

  first.finish.set_value();
  RunUntil([&] { return build->done; });
  EXPECT_NE(build->result, nullptr);
  EXPECT_EQ(first.runs, 1);
  // The next build starts once this one ended, and runs the later request's work.
  RunUntil([&] { return next->started; });
  second.connected.set_value();
  second.finish.set_value();
  other.connected.set_value();
  other.finish.set_value();
  RunUntil([&] { return next->done && plain->done; });
  EXPECT_EQ(second.runs, 1);
}

TEST_F(ListLineTest, AListIsReadInOneResultWhileItsLastAnswerWentOutSmall) {
  // What each build answers, and whether the build after it may expect a small list (its rows are then
  // read in one result): only a list that went out tells its size, and one refused for want of memory
  // may have grown, so that it must be read row by row again.
  const struct {
    int status;
    std::size_t size;
    bool memory_refused;
    bool next_small;
  } builds[] = {
      {200, 100, false, true},       // went out small
      {500, 40, false, true},        // a failure page tells nothing of the list
      {500, 40, true, false},        // refused for want of memory
      {200, 100, false, true},       //
      {200, 1 << 20, false, false},  // went out large
  };
  bool expected_small = true;
  bool small = false;  // a list's first build knows nothing of its size
  for (const auto& told : builds) {
    SCOPED_TRACE(told.status);
    const auto build = Enter("/v1/fazenda gzip", [&]() -> std::shared_ptr<const ReadyAnswer> {
      expected_small = SmallList::Expected();
      auto answer = std::make_shared<ReadyAnswer>();
      answer->wire.message.result(told.status);
      answer->text_size = told.size;
      if (told.memory_refused) answer->refused = RefusalReason::kMemory;
      return answer;
    });
    RunUntil([&] { return build->done; });
    EXPECT_EQ(expected_small, small);
    small = told.next_small;
  }
}

TEST_F(ListLineTest, ABuildEveryRequestLeftIsNotJoined) {
  HeldWork first, second;
  const auto build = Enter("/v1/lote gzip", first.Work());
  RunUntil([&] { return build->started; });
  line.Leave(*build);  // its only request went away: the build is called off

  const auto fresh = Enter("/v1/lote gzip", second.Work());
  EXPECT_NE(fresh, build);

  first.connected.set_value();
  first.finish.set_value();
  second.connected.set_value();
  second.finish.set_value();
  RunUntil([&] { return build->done && fresh->done; });
  EXPECT_NE(fresh->result, nullptr);
}

TEST_F(ListLineTest, ABuildWhoseWorkEndedWithoutAStatementIsNotJoined) {
  // The work fails before any statement (no connection to be had). Before the line hears that it ended,
  // a request for the same list must not join it: it would get that failure for nothing.
  std::promise<void> began, release;
  std::future<void> running = began.get_future();
  std::shared_future<void> released = release.get_future().share();
  const auto build = Enter("/v1/deposito gzip", [&began, released]() -> std::shared_ptr<const ReadyAnswer> {
    began.set_value();
    released.wait();
    return nullptr;
  });
  RunUntil([&] { return Ready(running); });
  release.set_value();
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (build->gate->TryJoin()) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the gate stayed open after the work ended";
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(build->done);  // the line has not heard of it yet

  HeldWork later;
  const auto next = Enter("/v1/deposito gzip", later.Work());
  EXPECT_NE(next, build);
  later.connected.set_value();
  later.finish.set_value();
  RunUntil([&] { return build->done && next->done; });
}

}  // namespace
}  // namespace korvanta
