// Work run on the event loop's fibers: a work waiting for its socket leaves the loop to the others, each
// work finds its own locals and exceptions in flight when it goes on, and what blocks runs on a worker.
// This thread runs the loop, as the socket thread does.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/ClientLeftSignal.h"
#include "common/WorkWaiter.h"
#include "server/LoopWork.h"
#include "server/RequestScope.h"

namespace korvanta {
namespace {

// Long enough never to pass in a test that works: a wait that blocked the loop runs into it and fails.
constexpr int kBound = 20'000;

// A pair of connected sockets: what is written to one end can be read from the other.
class SocketPair {
 public:
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends_), 0); }
  ~SocketPair() {
    ::close(ends_[0]);
    ::close(ends_[1]);
  }
  int Reader() const { return ends_[0]; }
  void Write() const { EXPECT_EQ(::write(ends_[1], "x", 1), 1); }
  void Read() const {
    char byte = 0;
    EXPECT_EQ(::read(ends_[0], &byte, 1), 1);
  }
  // A byte read if one is there, without waiting.
  bool TryRead() const {
    char byte = 0;
    return ::recv(ends_[0], &byte, 1, MSG_DONTWAIT) == 1;
  }

 private:
  int ends_[2] = {-1, -1};
};

class LoopWorkTest : public ::testing::Test {
 protected:
  ~LoopWorkTest() override { workers.join(); }

  // Runs `work` on a fiber of the loop; its result lands in `into`.
  template <typename Work, typename Result>
  void Spawn(Work work, std::optional<Result>& into) {
    boost::asio::co_spawn(
        context,
        [this, work = std::move(work), &into]() mutable -> boost::asio::awaitable<void> {
          into.emplace(co_await loop.Run(std::move(work)));
        },
        boost::asio::detached);
  }

  boost::asio::io_context context;
  boost::asio::thread_pool workers{1};
  LoopWork loop{context, workers};
};

// The first work waits for a byte only the second one writes, a moment later: with a wait that blocked the
// thread, the second would never run and the first would wait out its bound.
TEST_F(LoopWorkTest, AWorkWaitingForItsSocketLeavesTheLoopToTheOthers) {
  SocketPair pair;
  std::vector<std::string> order;
  std::optional<int> first, second;
  Spawn(
      [&] {
        order.push_back("first waits");
        int ready = 0;
        // As the database client does: read what is there, wait again while nothing is.
        while (!pair.TryRead()) {
          ready = WorkWaiter::Socket(pair.Reader(), false, kBound);
          if (ready <= 0) break;
        }
        order.push_back("first goes on");
        return ready;
      },
      first);
  Spawn(
      [&] {
        WorkWaiter::Pause(std::chrono::milliseconds(20));
        order.push_back("second writes");
        pair.Write();
        return 1;
      },
      second);
  context.run();
  ASSERT_TRUE(first && second);
  EXPECT_GT(*first, 0);
  EXPECT_EQ(order, (std::vector<std::string>{"first waits", "second writes", "first goes on"}));
}

// A work may first be told to look (the loop ran its other work meanwhile); when it found nothing and asks
// again, it waits for the socket, here until its timeout.
TEST_F(LoopWorkTest, AWaitWithNothingToReadEndsAtItsTimeout) {
  SocketPair pair;
  std::optional<std::vector<int>> answers;
  Spawn(
      [&] {
        std::vector<int> seen;
        for (int ready = 1; ready > 0 && seen.size() < 3;) {
          ready = WorkWaiter::Socket(pair.Reader(), false, 10);
          seen.push_back(ready);
        }
        return seen;
      },
      answers);
  context.run();
  ASSERT_TRUE(answers);
  EXPECT_EQ(*answers, (std::vector<int>{1, 0}));
}

// Each work sees its own request scope and client-left flag after a wait, never the other's, and the loop
// sees none of them.
TEST_F(LoopWorkTest, EachWorkFindsItsOwnLocalsAfterAWait) {
  SocketPair first_pair, second_pair;
  std::atomic<bool> first_left{true}, second_left{false};
  std::optional<std::string> first, second;
  Spawn(
      [&] {
        const RequestScope scope("GET", "/v1/fazenda");
        const ClientLeftSignal signal(&first_left);
        WorkWaiter::Socket(first_pair.Reader(), false, kBound);
        second_pair.Write();
        return std::string(RequestScope::Current()->Route()) + (ClientLeftSignal::Requested() ? " left" : "");
      },
      first);
  Spawn(
      [&] {
        const RequestScope scope("GET", "/v1/lote");
        const ClientLeftSignal signal(&second_left);
        first_pair.Write();
        WorkWaiter::Socket(second_pair.Reader(), false, kBound);
        return std::string(RequestScope::Current()->Route()) + (ClientLeftSignal::Requested() ? " left" : "");
      },
      second);
  context.run();
  EXPECT_EQ(first, "/v1/fazenda left");
  EXPECT_EQ(second, "/v1/lote");
  EXPECT_EQ(RequestScope::Current(), nullptr);
  EXPECT_FALSE(ClientLeftSignal::Watched());
}

// A work that waits inside a catch block finds its own exception when it goes on, although the other work
// caught one of its own meanwhile and is still handling it.
TEST_F(LoopWorkTest, AWorkWaitingInACatchBlockKeepsItsException) {
  SocketPair first_pair, second_pair;
  std::optional<std::string> first, second;
  Spawn(
      [&]() -> std::string {
        try {
          throw std::runtime_error("first");
        } catch (const std::exception&) {
          WorkWaiter::Socket(first_pair.Reader(), false, kBound);
          first_pair.Read();
          std::string seen;
          try {
            throw;
          } catch (const std::exception& again) {
            seen = again.what();
          }
          second_pair.Write();
          return seen;
        }
      },
      first);
  Spawn(
      [&]() -> std::string {
        try {
          throw std::logic_error("second");
        } catch (const std::exception&) {
          first_pair.Write();
          WorkWaiter::Socket(second_pair.Reader(), false, kBound);
          second_pair.Read();
          try {
            throw;
          } catch (const std::exception& again) {
            return again.what();
          }
        }
      },
      second);
  context.run();
  EXPECT_EQ(first, "first");
  EXPECT_EQ(second, "second");
  EXPECT_EQ(std::uncaught_exceptions(), 0);
}

// What blocks runs on a worker, with the work's request scope there, while the loop serves another work;
// its exception comes back to the work.
TEST_F(LoopWorkTest, BlockingWorkRunsOnAWorkerWithTheWorksScope) {
  SocketPair pair;
  const std::thread::id loop_thread = std::this_thread::get_id();
  std::optional<std::string> blocking, other;
  Spawn(
      [&]() -> std::string {
        const RequestScope scope("POST", "/v1/acesso/login");
        const std::string route = WorkWaiter::Blocking([&] {
          // Held until the other work has run on the loop.
          WorkWaiter::Socket(pair.Reader(), false, kBound);
          EXPECT_NE(std::this_thread::get_id(), loop_thread);
          return std::string(RequestScope::Current()->Route());
        });
        try {
          WorkWaiter::Blocking([]() -> int { throw std::runtime_error("no connection"); });
        } catch (const std::runtime_error& error) {
          return route + ", " + error.what();
        }
        return route;
      },
      blocking);
  Spawn(
      [&] {
        pair.Write();
        return std::string("served");
      },
      other);
  context.run();
  EXPECT_EQ(blocking, "/v1/acesso/login, no connection");
  EXPECT_EQ(other, "served");
}

}  // namespace
}  // namespace korvanta
