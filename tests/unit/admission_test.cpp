// Who goes on and when, without sockets: places and the fair queue for them, the bounds on connections
// still sending and on requests waiting, bodies held back by the memory, guesses and their reports, IPv6
// clients counted by their network, and the stop. The clock is passed in.

#include "server/Admission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server/Environment.h"
#include "server/Listener.h"
#include "server/Observe.h"

namespace korvanta {
namespace {

using namespace std::chrono_literals;
using Clock = Admission::Clock;
using Entry = Admission::Entry;

boost::asio::ip::address Address(const char* text) {
  return boost::asio::ip::make_address(text);
}

const Clock::time_point kT0 = Clock::time_point() + 1000h;

// What a test sets of the admission's rules; the others are those of a deployment that sets nothing.
struct Rules {
  std::optional<int> places{}, max_pending{}, max_pending_per_address{}, max_waiting{},
      max_waiting_per_address{};
  std::optional<Clock::duration> queue_wait{};
  std::optional<std::uint64_t> memory_share{};
  std::optional<int> guess_burst{}, guess_per_minute{}, ipv6_prefix{};

  AdmissionSettings Settings() const {
    AdmissionSettings settings = ListenerSettingsFrom(DeploymentSettings{}, 0).admission;
    settings.places = places.value_or(settings.places);
    settings.max_pending = max_pending.value_or(settings.max_pending);
    settings.max_pending_per_address = max_pending_per_address.value_or(settings.max_pending_per_address);
    settings.max_waiting = max_waiting.value_or(settings.max_waiting);
    settings.max_waiting_per_address = max_waiting_per_address.value_or(settings.max_waiting_per_address);
    settings.queue_wait = queue_wait.value_or(settings.queue_wait);
    settings.memory_share = memory_share.value_or(settings.memory_share);
    settings.guess_burst = guess_burst.value_or(settings.guess_burst);
    settings.guess_per_minute = guess_per_minute.value_or(settings.guess_per_minute);
    settings.ipv6_prefix = ipv6_prefix.value_or(settings.ipv6_prefix);
    return settings;
  }
};

// An admission and the connections made against it, each remembering how often it was woken.
class Room {
 public:
  explicit Room(const Rules& rules, std::int64_t budget = std::numeric_limits<std::int64_t>::max(),
                const Observer& observer = Observer::Quiet())
      : memory(budget, 10s), admission(rules.Settings(), memory, observer) {}

  Entry& Connect(const char* address, bool trusted_peer = false) {
    entries_.push_back(std::make_unique<Entry>(admission, Address(address), trusted_peer));
    wakes_.push_back(0);
    Entry& entry = *entries_.back();
    entry.wake = [this, index = wakes_.size() - 1] { ++wakes_[index]; };
    return entry;
  }
  // A connection whose request is whole and that asks for a place: true when it got one at once.
  bool Request(const char* address, Clock::time_point now = kT0) {
    Entry& entry = Connect(address);
    EXPECT_EQ(admission.Arrived(entry), std::nullopt);
    EXPECT_EQ(admission.Whole(entry, now), std::nullopt);
    return admission.AskPlace(entry);
  }
  Entry& At(std::size_t index) { return *entries_.at(index); }
  int Wakes(std::size_t index) const { return wakes_.at(index); }
  void Drop(std::size_t index) { entries_.at(index).reset(); }

  MemoryAccount memory;
  Admission admission;

 private:
  std::vector<int> wakes_;  // outlives the entries: one ending may grant another its place
  std::vector<std::unique_ptr<Entry>> entries_;
};

TEST(AdmissionTest, APlaceFreedGoesToTheAddressHoldingFewestThenToTheFirstToCome) {
  Room room({.places = 2});
  EXPECT_TRUE(room.Request("10.0.0.1"));   // 0: a holds one
  EXPECT_TRUE(room.Request("10.0.0.2"));   // 1: b holds one
  EXPECT_FALSE(room.Request("10.0.0.1"));  // 2: a waits
  EXPECT_FALSE(room.Request("10.0.0.1"));  // 3: a waits
  EXPECT_FALSE(room.Request("10.0.0.3"));  // 4: c waits, last to come
  EXPECT_EQ(room.admission.PlacesTaken(), 2);
  EXPECT_EQ(room.admission.Waiting(), 3);

  // b's place goes to c, which holds none, before a's requests, which came first but whose address holds one.
  room.admission.GivePlaceBack(room.At(1));
  EXPECT_TRUE(room.At(4).HoldsPlace());
  EXPECT_EQ(room.Wakes(4), 1);
  EXPECT_EQ(room.admission.Waiting(), 2);
  EXPECT_FALSE(room.At(2).HoldsPlace());
  // Then a's, in the order they came; a connection that ends gives its place back too.
  room.Drop(0);
  EXPECT_TRUE(room.At(2).HoldsPlace());
  EXPECT_FALSE(room.At(3).HoldsPlace());
  room.admission.StopWaiting(room.At(3));  // gave up: never granted
  room.admission.GivePlaceBack(room.At(2));
  EXPECT_FALSE(room.At(3).HoldsPlace());
  EXPECT_EQ(room.admission.PlacesTaken(), 1);
}

TEST(AdmissionTest, WaitingIsBoundedInAllAndPerAddressAndEndsAtTheQueueWait) {
  struct Case {
    const char* name;
    std::vector<const char*> before;  // addresses already waiting
    const char* address;
    std::optional<RefusalReason> verdict;
  };
  const Case cases[] = {
      {"under both bounds", {"10.0.0.1", "10.0.0.2"}, "10.0.0.1", std::nullopt},
      {"its address is at its bound",
       {"10.0.0.1", "10.0.0.1", "10.0.0.1"},
       "10.0.0.1",
       RefusalReason::kConnections},
      {"another address is not held back by it",
       {"10.0.0.1", "10.0.0.1", "10.0.0.1"},
       "10.0.0.2",
       std::nullopt},
      {"all are at their bound",
       {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"},
       "10.0.0.5",
       RefusalReason::kConnections},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Room room({.places = 0, .max_waiting = 4, .max_waiting_per_address = 3, .queue_wait = 5s});
    for (const char* address : c.before)
      room.Request(address);
    Entry& entry = room.Connect(c.address);
    EXPECT_EQ(room.admission.Arrived(entry), std::nullopt);
    EXPECT_EQ(room.admission.Whole(entry, kT0 + 1s), c.verdict);
    if (!c.verdict) {
      EXPECT_EQ(entry.Deadline(), kT0 + 6s);
    }
  }
}

TEST(AdmissionTest, ConnectionsStillSendingAreBoundedAndAFloodMakesRoomFromItsOwnAddress) {
  Room room({.max_pending = 4, .max_pending_per_address = 3});
  Entry& own = room.Connect("10.0.0.9");
  EXPECT_EQ(room.admission.Arrived(own), std::nullopt);
  room.admission.HeadRead(own);  // a whole head is never dropped
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(room.admission.Arrived(room.Connect("10.0.0.1")), std::nullopt);
  // The fourth from the flooding address is over its own bound.
  EXPECT_EQ(room.admission.Arrived(room.Connect("10.0.0.1")), RefusalReason::kAddress);
  // All places taken: a newcomer from elsewhere gets in, and one of the flood's is dropped (woken).
  EXPECT_EQ(room.admission.Arrived(room.Connect("10.0.0.2")), std::nullopt);
  EXPECT_EQ(room.Wakes(0), 0);
  EXPECT_EQ(room.Wakes(1) + room.Wakes(2) + room.Wakes(3), 1);
  const int dropped = room.Wakes(1) == 1 ? 1 : room.Wakes(2) == 1 ? 2 : 3;
  EXPECT_TRUE(room.At(dropped).Evicted());
  room.Drop(dropped);
  // Once none is left to drop, the newcomer is refused.
  for (std::size_t index : {1, 2, 3})
    if (index != static_cast<std::size_t>(dropped)) room.admission.HeadRead(room.At(index));
  room.admission.HeadRead(room.At(5));
  EXPECT_EQ(room.admission.Arrived(room.Connect("10.0.0.3")), RefusalReason::kPending);

  // A trusted proxy's connections are counted for the client it states, under that client's bound.
  Room behind({.max_pending = 100, .max_pending_per_address = 1});
  Entry& first = behind.Connect("192.0.2.1", true);
  Entry& second = behind.Connect("192.0.2.1", true);
  EXPECT_EQ(behind.admission.Arrived(first), std::nullopt);
  EXPECT_EQ(behind.admission.Arrived(second), std::nullopt);
  EXPECT_EQ(behind.admission.ClientStated(first, Address("203.0.113.5")), std::nullopt);
  EXPECT_EQ(behind.admission.ClientStated(second, Address("203.0.113.5")), RefusalReason::kAddress);
}

TEST(AdmissionTest, BodiesGrowWithinTheShareAndTheBudgetTheEarliestAlwaysMay) {
  Room room({.memory_share = 100}, 1000);
  // A body that could never fit is refused from its declared length.
  EXPECT_EQ(room.admission.BodyCouldFit(1001), RefusalReason::kMemory);
  EXPECT_EQ(room.admission.BodyCouldFit(101), RefusalReason::kShare);
  EXPECT_EQ(room.admission.BodyCouldFit(100), std::nullopt);

  Entry& first = room.Connect("10.0.0.1");
  Entry& second = room.Connect("10.0.0.1");
  Entry& other = room.Connect("10.0.0.2");
  room.admission.BodyGrew(first, 60);
  EXPECT_EQ(first.BodyHeld(), 60u);
  struct Case {
    const char* name;
    Entry& entry;
    std::uint64_t more;
    std::int64_t used;  // what the process holds
    bool may;
    RefusalReason held_back_by = RefusalReason::kMemory;
  };
  const Case cases[] = {
      {"within its address's share", second, 40, 60, true},
      {"beyond its address's share", second, 41, 60, false, RefusalReason::kShare},
      {"the earliest body of its address goes beyond the share", first, 100, 60, true},
      {"another address has a share of its own", other, 100, 60, true},
      {"beyond the budget", other, 100, 950, false, RefusalReason::kMemory},
      {"the earliest body of all goes beyond the budget", first, 10, 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MemoryCharge held(&room.memory, static_cast<std::size_t>(c.used));
    EXPECT_EQ(room.admission.MayGrow(c.entry, c.more), c.may);
    if (!c.may) {
      EXPECT_EQ(room.admission.HeldBackBy(c.entry, c.more), c.held_back_by);
    }
  }
  // Once the first body is gone, the next may take its share.
  room.admission.BodyGone(first);
  EXPECT_TRUE(room.admission.MayGrow(second, 100));

  // A list's build waiting for memory (it holds a place) goes before bodies, but the earliest.
  room.admission.BodyGrew(second, 10);
  MemoryCharge held(&room.memory, 950);
  std::thread build([&] {
    BuildCharge charge(&room.memory);
    charge.Resize(100);
  });
  while (room.memory.BuildsWaiting() == 0)
    std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(room.admission.MayGrow(other, 10));
  EXPECT_TRUE(room.admission.MayGrow(second, 10));
  held.Resize(0);
  build.join();
  EXPECT_TRUE(room.admission.MayGrow(other, 10));
}

TEST(AdmissionTest, GuessesAreWeighedPerAddress) {
  Room room({.guess_burst = 2, .guess_per_minute = 60});
  const auto a = Address("10.0.0.1");
  room.admission.WrongCredentials(a, "/v1/fazenda", kT0);
  EXPECT_TRUE(room.admission.GuessesAllowed(a, GuessKind::kCredentials, "/v1/fazenda", kT0));
  room.admission.WrongCredentials(a, "/v1/fazenda", kT0);
  EXPECT_FALSE(room.admission.GuessesAllowed(a, GuessKind::kCredentials, "/v1/fazenda", kT0));
  EXPECT_TRUE(room.admission.GuessesAllowed(Address("10.0.0.2"), GuessKind::kCredentials, "/", kT0));
  EXPECT_TRUE(room.admission.GuessesAllowed(a, GuessKind::kSignIn, "/", kT0));
  EXPECT_TRUE(room.admission.GuessesAllowed(a, GuessKind::kCredentials, "/v1/fazenda", kT0 + 1s));

  // Sign-ins in flight at once take their tokens when let in; a sign-in not refused gives its token back.
  room.admission.SignInLetIn(a, kT0);
  room.admission.SignInLetIn(a, kT0);
  EXPECT_FALSE(room.admission.GuessesAllowed(a, GuessKind::kSignIn, "/", kT0));
  room.admission.SignInSettled(a, "/", false, kT0);
  EXPECT_TRUE(room.admission.GuessesAllowed(a, GuessKind::kSignIn, "/", kT0));
}

// Every rule per address counts an IPv6 client by its network: two addresses of one network are one client
// for each rule, whichever address the connection came from or a trusted proxy stated.
TEST(AdmissionTest, AnIpv6ClientIsCountedByItsNetworkUnderEveryRule) {
  struct Case {
    const char* name;
    const char* first;
    const char* second;
    int ipv6_prefix;
    bool one_client;
  };
  const Case cases[] = {
      {"two addresses of one /64", "2001:db8:1:2::a", "2001:db8:1:2:ffff::b", 64, true},
      {"neighbouring /64s", "2001:db8:1:2::a", "2001:db8:1:3::a", 64, false},
      {"a /56 holds both", "2001:db8:1:2::a", "2001:db8:1:3::a", 56, true},
      {"128: each address on its own", "2001:db8:1:2::a", "2001:db8:1:2::b", 128, false},
      {"IPv4 neighbours, whatever the prefix", "10.0.0.1", "10.0.0.2", 1, false},
      {"an IPv4 address and the same carried in IPv6", "10.0.0.1", "::ffff:10.0.0.1", 64, true},
  };
  // Each rule: whether the first address's doing holds the second back.
  struct Rule {
    const char* name;
    std::function<bool(const char* first, const char* second, int prefix)> held_back;
  };
  const Rule rules[] = {
      {"connections still sending",
       [](const char* first, const char* second, int prefix) {
         Room room({.max_pending_per_address = 1, .ipv6_prefix = prefix});
         EXPECT_EQ(room.admission.Arrived(room.Connect(first)), std::nullopt);
         return room.admission.Arrived(room.Connect(second)).has_value();
       }},
      {"connections a trusted proxy states",
       [](const char* first, const char* second, int prefix) {
         Room room({.max_pending_per_address = 1, .ipv6_prefix = prefix});
         Entry& one = room.Connect("192.0.2.1", true);
         Entry& other = room.Connect("192.0.2.1", true);
         EXPECT_EQ(room.admission.Arrived(one), std::nullopt);
         EXPECT_EQ(room.admission.Arrived(other), std::nullopt);
         EXPECT_EQ(room.admission.ClientStated(one, Address(first)), std::nullopt);
         return room.admission.ClientStated(other, Address(second)).has_value();
       }},
      {"requests waiting",
       [](const char* first, const char* second, int prefix) {
         Room room({.places = 0, .max_waiting_per_address = 1, .ipv6_prefix = prefix});
         room.Request(first);
         Entry& entry = room.Connect(second);
         EXPECT_EQ(room.admission.Arrived(entry), std::nullopt);
         return room.admission.Whole(entry, kT0).has_value();
       }},
      {"places in turn",
       [](const char* first, const char* second, int prefix) {
         // The first holds a place; a freed place goes to the second only when it is another client (it
         // came before a client holding none).
         Room room({.places = 2, .ipv6_prefix = prefix});
         EXPECT_TRUE(room.Request(first));
         EXPECT_TRUE(room.Request("192.0.2.9"));
         EXPECT_FALSE(room.Request(second));
         EXPECT_FALSE(room.Request("192.0.2.8"));
         room.admission.GivePlaceBack(room.At(1));
         return !room.At(2).HoldsPlace();
       }},
      {"the memory share",
       [](const char* first, const char* second, int prefix) {
         Room room({.memory_share = 100, .ipv6_prefix = prefix});
         room.admission.BodyGrew(room.Connect(first), 60);
         return !room.admission.MayGrow(room.Connect(second), 41);
       }},
      {"wrong Basic pairs",
       [](const char* first, const char* second, int prefix) {
         Room room({.guess_burst = 1, .guess_per_minute = 1, .ipv6_prefix = prefix});
         room.admission.WrongCredentials(Address(first), "/v1/fazenda", kT0);
         return !room.admission.GuessesAllowed(Address(second), GuessKind::kCredentials, "/v1/fazenda", kT0);
       }},
      {"refused sign-ins",
       [](const char* first, const char* second, int prefix) {
         Room room({.guess_burst = 1, .guess_per_minute = 1, .ipv6_prefix = prefix});
         room.admission.SignInLetIn(Address(first), kT0);
         room.admission.SignInSettled(Address(first), "/v1/acesso/efetuarlogin", true, kT0);
         return !room.admission.GuessesAllowed(Address(second), GuessKind::kSignIn, "/v1/acesso/efetuarlogin",
                                               kT0);
       }},
  };
  for (const Case& c : cases) {
    for (const Rule& rule : rules) {
      SCOPED_TRACE(std::string(c.name) + ", " + rule.name);
      EXPECT_EQ(rule.held_back(c.first, c.second, c.ipv6_prefix), c.one_client);
    }
  }
}

// A guessing storm from many clients writes at most 100 lines a report: the clients refused most get theirs
// (an IPv6 client named by its network), the rest are summed up in one line naming none.
TEST(AdmissionTest, AGuessReportWritesAtMostAHundredLines) {
  const Observer observer(ObserveSettings{.failure_log = true});
  Room room({.guess_burst = 1, .guess_per_minute = 1, .ipv6_prefix = 64},
            std::numeric_limits<std::int64_t>::max(), observer);
  for (int i = 0; i < 130; ++i) {
    const auto address = Address(("10.0." + std::to_string(i / 100) + "." + std::to_string(i % 100)).c_str());
    room.admission.WrongCredentials(address, "/v1/fazenda", kT0);
  }
  // Last to come, and the one refused: two addresses of one /64.
  room.admission.WrongCredentials(Address("2001:db8:1:2::a"), "/v1/fazenda", kT0);
  EXPECT_FALSE(
      room.admission.GuessesAllowed(Address("2001:db8:1:2::b"), GuessKind::kCredentials, "/v1/fazenda", kT0));

  testing::internal::CaptureStderr();
  room.admission.ReportGuesses(kT0 + 60s, 60s);
  const std::string lines = testing::internal::GetCapturedStderr();
  const std::regex client_line(
      R"(guessing client=(\S+) kind=credentials route=/v1/fazenda failed=(\d+) refused=(\d+) seconds=60\n)");
  std::vector<std::string> clients;
  for (std::sregex_iterator found(lines.begin(), lines.end(), client_line), end; found != end; ++found)
    clients.push_back((*found)[1].str() + " " + (*found)[2].str() + " " + (*found)[3].str());
  ASSERT_EQ(clients.size(), Admission::kGuessReportLines) << lines;
  EXPECT_EQ(clients.front(), "2001:db8:1:2::/64 1 1");
  EXPECT_NE(lines.find("guessing left_out=31 failed=31 refused=0 seconds=60\n"), std::string::npos) << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 101) << lines;

  // A report of 100 lines or fewer has no line of sums.
  room.admission.WrongCredentials(Address("10.0.0.1"), "/v1/fazenda", kT0 + 61s);
  testing::internal::CaptureStderr();
  room.admission.ReportGuesses(kT0 + 120s, 60s);
  const std::string one = testing::internal::GetCapturedStderr();
  EXPECT_NE(one.find("guessing client=10.0.0.1 kind=credentials"), std::string::npos) << one;
  EXPECT_EQ(one.find("left_out"), std::string::npos) << one;
}

// A stop wakes the requests waiting for their turn at once; a connection still sending may finish its
// request until the drain has passed, and only then is woken.
TEST(AdmissionTest, AtAStopTheWaitingAreWokenAndTheSendingAfterTheDrain) {
  Room room({.places = 1});
  EXPECT_TRUE(room.Request("10.0.0.1"));
  EXPECT_FALSE(room.Request("10.0.0.2"));
  Entry& sending = room.Connect("10.0.0.3");
  EXPECT_EQ(room.admission.Arrived(sending), std::nullopt);
  const int holder_wakes = room.Wakes(0);
  room.admission.Stop();
  EXPECT_EQ(room.Wakes(0), holder_wakes);  // it holds its place: its work runs to its end
  EXPECT_EQ(room.Wakes(1), 1);
  EXPECT_EQ(room.Wakes(2), 0);
  room.admission.CutSending();
  EXPECT_EQ(room.Wakes(0), holder_wakes);
  EXPECT_EQ(room.Wakes(1), 1);
  EXPECT_EQ(room.Wakes(2), 1);
}

}  // namespace
}  // namespace korvanta
