#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <thread>

#include "common/MemoryAccount.h"
#include "common/StopSignal.h"

namespace korvanta {
namespace {

using namespace std::chrono_literals;

// Builds growing against a small budget, on threads of their own as on the server's workers. The account is
// the process's: each case sets the budget and leaves it unbounded again.
class BuildChargeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(MemoryAccount::Used(), 0);
    MemoryAccount::SetBudget(100);
    MemoryAccount::SetBuildWait(10s);
  }
  void TearDown() override {
    MemoryAccount::SetBudget(std::numeric_limits<std::int64_t>::max());
    MemoryAccount::SetBuildWait(0ms);
  }
};

TEST_F(BuildChargeTest, AListLargerThanTheWholeBudgetIsRefusedAtOnce) {
  BuildCharge only;
  EXPECT_THROW(only.Resize(101), MemoryBudgetExceeded);
  only.Resize(100);
  EXPECT_EQ(MemoryAccount::Used(), 100);
}

// The oldest build may take what younger builds hold, so it never waits for them.
TEST_F(BuildChargeTest, TheOldestBuildGrowsOverWhatYoungerBuildsHold) {
  BuildCharge oldest;
  BuildCharge younger;
  younger.Resize(60);
  oldest.Resize(90);
  EXPECT_EQ(MemoryAccount::Used(), 150);
}

// A younger build that would pass the budget waits until an older one gives memory back.
TEST_F(BuildChargeTest, AYoungerBuildWaitsForAnOlderOne) {
  auto oldest = std::make_optional<BuildCharge>();
  oldest->Resize(80);
  std::atomic<bool> given_back{false};
  std::atomic<bool> grown{false};
  std::thread younger([&] {
    BuildCharge charge;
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
  MemoryAccount::SetBuildWait(50ms);
  const MemoryCharge answer_being_written(80);
  BuildCharge waits;
  EXPECT_THROW(waits.Resize(40), MemoryBudgetExceeded);

  MemoryAccount::SetBuildWait(10s);
  std::atomic<bool> stop{false};
  std::thread called_off([&] {
    const StopSignal signal(&stop);
    BuildCharge charge;
    EXPECT_THROW(charge.Resize(40), WorkStopped);
  });
  stop = true;
  called_off.join();
  EXPECT_EQ(MemoryAccount::Used(), 80);
}

}  // namespace
}  // namespace korvanta
