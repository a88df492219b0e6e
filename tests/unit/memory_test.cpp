#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "common/ClientLeftSignal.h"
#include "common/MemoryAccount.h"

namespace korvanta {
namespace {

using namespace std::chrono_literals;

// Builds growing against an account with a small budget, on threads of their own as on the server's
// workers.
class BuildChargeTest : public ::testing::Test {
 protected:
  MemoryAccount account{100, 10s};
};

TEST_F(BuildChargeTest, AListLargerThanTheWholeBudgetIsRefusedAtOnce) {
  BuildCharge only(&account);
  EXPECT_THROW(only.Resize(101), MemoryBudgetExceeded);
  only.Resize(100);
  EXPECT_EQ(account.Used(), 100);
}

// The oldest build may take what younger builds hold, so it never waits for them.
TEST_F(BuildChargeTest, TheOldestBuildGrowsOverWhatYoungerBuildsHold) {
  BuildCharge oldest(&account);
  BuildCharge younger(&account);
  younger.Resize(60);
  oldest.Resize(90);
  EXPECT_EQ(account.Used(), 150);
}

// A younger build that would pass the budget waits until an older one gives memory back.
TEST_F(BuildChargeTest, AYoungerBuildWaitsForAnOlderOne) {
  std::optional<BuildCharge> oldest;
  oldest.emplace(&account);
  oldest->Resize(80);
  std::atomic<bool> given_back{false};
  std::atomic<bool> grown{false};
  std::thread younger([&] {
    BuildCharge charge(&account);
    charge.Resize(40);
    // It grew only once the older build had gone.
    EXPECT_TRUE(given_back.load());
    grown = true;
  });
  // Whatever the younger one does meanwhile, it must not grow while the older holds its 80.
  for (int i = 0; i < 20 && !grown; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(grown.load());
  given_back = true;
  oldest.reset();
  younger.join();
  EXPECT_TRUE(grown.load());
}

// Any build waits only so long for memory that is not a younger build's (an answer being written), and a
// build whose client left stops waiting.
TEST_F(BuildChargeTest, AWaitEndsAtItsBoundOrWhenTheWorkIsCalledOff) {
  MemoryAccount impatient(100, 50ms);
  const MemoryCharge written_there(&impatient, 80);
  BuildCharge waits(&impatient);
  EXPECT_THROW(waits.Resize(40), MemoryBudgetExceeded);

  const MemoryCharge answer_being_written(&account, 80);
  std::atomic<bool> stop{false};
  std::thread called_off([&] {
    const ClientLeftSignal signal(&stop);
    BuildCharge charge(&account);
    EXPECT_THROW(charge.Resize(40), WorkCalledOff);
  });
  stop = true;
  called_off.join();
  EXPECT_EQ(account.Used(), 80);
}

}  // namespace
}  // namespace korvanta
