/*
 * Keeps the counts, per client key and in all, that decide whether a connection is taken in, may
 * read more body, may wait, or gets a place. An entry registers itself when built, and its
 * destructor takes it out of whatever it is still counted in. Flags on the entry say which counts
 * include it, so leaving one twice does no harm. A request normally passes through Arrived, Whole,
 * AskPlace and GivePlaceBack. A place coming free leads to Grant, which wakes the next entry.
 */
#include "server/Admission.h"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include "server/Observe.h"

namespace korvanta {

namespace {

// A key whose count falls to zero is erased, so the maps hold only clients that count for
// something now. Taking 1 from a count of 1 removes the key.
void Count(std::map<ClientKey, int>& counts, const ClientKey& key, int by) {
  const auto [entry, added] = counts.try_emplace(key, 0);
  entry->second += by;
  if (entry->second <= 0) counts.erase(entry);
}

int CountOf(const std::map<ClientKey, int>& counts, const ClientKey& key) {
  const auto found = counts.find(key);
  return found == counts.end() ? 0 : found->second;
}

}  // namespace

// Appending at the end keeps the list in arrival order, which FirstBody relies on. The stored
// position lets the destructor unlink the entry without a search. The admission must outlive its
// entries, since each holds a reference to it.
Admission::Entry::Entry(Admission& admission, const Address& client, bool trusted_peer)
    : admission_(admission),
      client_(client),
      key_(KeyOf(client, admission.settings_.ipv6_prefix)),
      trusted_peer_(trusted_peer),
      order_(admission.next_order_++) {
  position_ = admission_.entries_.insert(admission_.entries_.end(), this);
}

Admission::Entry::~Entry() {
  admission_.Forget(*this);
  admission_.entries_.erase(position_);
}

Admission::Admission(AdmissionSettings settings, const MemoryAccount& memory, const Observer& observer)
    : settings_(settings),
      memory_(memory),
      observer_(observer),
      guesses_(settings.guess_burst, settings.guess_per_minute, settings.ipv6_prefix) {}

void Admission::LeavePending(Entry& entry) {
  if (!entry.pending_) return;
  entry.pending_ = false;
  --pending_;
  Count(pending_by_address_, entry.key_, -1);
}

// The entry leaves the queue before its place goes back; otherwise the Grant inside GivePlaceBack
// could choose the very entry that is going away.
void Admission::Forget(Entry& entry) {
  LeavePending(entry);
  if (entry.evicted_) {
    entry.evicted_ = false;
    --evicting_;
  }
  BodyGone(entry);
  StopWaiting(entry);
  GivePlaceBack(entry);
}

int Admission::PendingFrom(const ClientKey& key) const {
  return CountOf(pending_by_address_, key);
}

std::optional<RefusalReason> Admission::Arrived(Entry& entry) {
  // A trusted proxy's connections are counted for the client it states, once its PROXY header is read.
  if (!entry.trusted_peer_ && PendingFrom(entry.key_) >= settings_.max_pending_per_address)
    return RefusalReason::kAddress;
  // Entries already told to go are subtracted, so each arrival at the limit drops one more. With a
  // limit of 100 and 100 pending, one is evicted and the newcomer makes 101; the next arrival sees
  // 101 - 1 = 100 and evicts another.
  if (pending_ - evicting_ >= settings_.max_pending) {
    Entry* chosen = nullptr;
    int most = 0;
    for (Entry* other : entries_) {
      if (!other->pending_ || other->head_read_ || other->evicted_) continue;
      const int count = PendingFrom(other->key_);
      // The strict comparison keeps the earliest arrival among equals. The new entry is in the
      // list too, but is skipped because it is not pending yet.
      if (count > most) {
        most = count;
        chosen = other;
      }
    }
    if (chosen == nullptr) return RefusalReason::kPending;
    chosen->evicted_ = true;
    ++evicting_;
    if (chosen->wake) chosen->wake();
  }
  entry.pending_ = true;
  ++pending_;
  Count(pending_by_address_, entry.key_, 1);
  return std::nullopt;
}

// Only the pending count moves to the new key, so this must run before the entry has body bytes, a
// waiting turn or a place counted under the old one.
std::optional<RefusalReason> Admission::ClientStated(Entry& entry, const Address& client) {
  if (client == entry.client_) return std::nullopt;
  const ClientKey key = KeyOf(client, settings_.ipv6_prefix);
  if (entry.pending_) {
    Count(pending_by_address_, entry.key_, -1);
    Count(pending_by_address_, key, 1);
  }
  entry.client_ = client;
  entry.key_ = key;
  // The entry is already in this count, hence > where Arrived, which checks before adding, uses
  // >=. With a limit of 8, both refuse the ninth.
  if (entry.pending_ && PendingFrom(key) > settings_.max_pending_per_address) return RefusalReason::kAddress;
  return std::nullopt;
}

void Admission::HeadRead(Entry& entry) {
  entry.head_read_ = true;
}

bool Admission::GuessesAllowed(const Address& client, GuessKind kind, std::string_view route,
                               Clock::time_point now) {
  if (guesses_.Allows(client, kind, now)) return true;
  guesses_.Refused(client, kind, route);
  observer_.Guess(GuessKindName(kind), true);
  return false;
}

void Admission::WrongCredentials(const Address& client, std::string_view route, Clock::time_point now) {
  guesses_.Failed(client, GuessKind::kCredentials, route, now);
  observer_.Guess(GuessKindName(GuessKind::kCredentials), false);
}

void Admission::SignInLetIn(const Address& client, Clock::time_point now) {
  guesses_.Take(client, GuessKind::kSignIn, now);
}

void Admission::SignInSettled(const Address& client, std::string_view route, bool refused,
                              Clock::time_point now) {
  guesses_.Settle(client, GuessKind::kSignIn, route, refused, now);
  if (refused) observer_.Guess(GuessKindName(GuessKind::kSignIn), false);
}

void Admission::ReportGuesses(Clock::time_point now, Clock::duration interval) {
  std::vector<GuessLimit::Report> reports = guesses_.TakeReports(now);
  // A storm from many clients must not flood the journal either: the clients refused most (those a ban
  // should stop first) get their lines, the rest one line of sums.
  if (reports.size() > kGuessReportLines) {
    // Descending by refusals, then by failures. Of 130 reports, the first 100 get a line each and
    // the other 30 are summed; with 100 or fewer, the order stays as taken.
    std::stable_sort(reports.begin(), reports.end(), [](const auto& a, const auto& b) {
      return std::tie(a.refused, a.failed) > std::tie(b.refused, b.failed);
    });
  }
  std::uint64_t left_out = 0, failed = 0, refused = 0;
  for (std::size_t at = 0; at < reports.size(); ++at) {
    const GuessLimit::Report& report = reports[at];
    if (at < kGuessReportLines) {
      observer_.GuessReport(report.address, GuessKindName(report.kind), report.route, report.failed,
                            report.refused, interval);
    } else {
      ++left_out;
      failed += report.failed;
      refused += report.refused;
    }
  }
  if (left_out > 0) observer_.GuessReportLeftOut(left_out, failed, refused, interval);
}

std::optional<RefusalReason> Admission::BodyCouldFit(std::uint64_t declared) const {
  if (declared > static_cast<std::uint64_t>(memory_.Budget())) return RefusalReason::kMemory;
  if (settings_.memory_share != 0 && declared > settings_.memory_share) return RefusalReason::kShare;
  return std::nullopt;
}

// Walks in arrival order and stops at the entry itself, so only earlier connections that hold body
// bytes count against it. One that arrived earlier but holds none does not.
bool Admission::FirstBody(const Entry& entry, const ClientKey* of) const {
  for (const Entry* other : entries_) {
    if (other == &entry) return true;
    if (other->body_held_ != 0 && (of == nullptr || other->key_ == *of)) return false;
  }
  return true;
}

// With a share of 10 MB and 8 MB held, 4 MB more is over the share, unless this is the address's
// earliest body.
bool Admission::OverShare(const Entry& entry, std::uint64_t more) const {
  if (settings_.memory_share == 0) return false;
  const auto held = body_by_address_.find(entry.key_);
  const std::uint64_t address_holds = held == body_by_address_.end() ? 0 : held->second;
  return address_holds + more > settings_.memory_share && !FirstBody(entry, &entry.key_);
}

// The earliest body of all is also the earliest of its address, so it passes each check here and
// one body can always move on.
bool Admission::MayGrow(const Entry& entry, std::uint64_t more) const {
  if (OverShare(entry, more)) return false;
  // Builds hold places: memory given back goes to them first, then to bodies still arriving.
  if (memory_.BuildsWaiting() > 0 && !FirstBody(entry, nullptr)) return false;
  return memory_.Within(static_cast<std::int64_t>(more)) || FirstBody(entry, nullptr);
}

RefusalReason Admission::HeldBackBy(const Entry& entry, std::uint64_t more) const {
  return OverShare(entry, more) ? RefusalReason::kShare : RefusalReason::kMemory;
}

void Admission::BodyGrew(Entry& entry, std::uint64_t bytes) {
  entry.body_held_ += bytes;
  body_by_address_[entry.key_] += bytes;
}

void Admission::BodyGone(Entry& entry) {
  if (entry.body_held_ == 0) return;
  const auto held = body_by_address_.find(entry.key_);
  if (held != body_by_address_.end()) {
    // The minimum keeps the unsigned subtraction from wrapping round.
    held->second -= std::min(held->second, entry.body_held_);
    if (held->second == 0) body_by_address_.erase(held);
  }
  entry.body_held_ = 0;
}

// The entry leaves the pending count even when it is then refused. The limits are compared before
// it is added, so they are the most that can wait.
std::optional<RefusalReason> Admission::Whole(Entry& entry, Clock::time_point now) {
  LeavePending(entry);
  if (waiting_ >= settings_.max_waiting ||
      CountOf(waiting_by_address_, entry.key_) >= settings_.max_waiting_per_address)
    return RefusalReason::kConnections;
  entry.waiting_ = true;
  entry.deadline_ = now + settings_.queue_wait;
  ++waiting_;
  Count(waiting_by_address_, entry.key_, 1);
  return std::nullopt;
}

// Queues first and lets Grant choose, so a newcomer gets no place outside the fair order. Asking
// again while queued adds no second queue entry.
bool Admission::AskPlace(Entry& entry) {
  if (entry.holds_place_) return true;
  if (entry.wants_place_) return false;
  entry.wants_place_ = true;
  place_queue_.push_back(&entry);
  Grant();
  return entry.holds_place_;
}

// Being queued and being counted as waiting are separate: a request waiting on a list's build is
// counted without being queued itself. A place already held is kept.
void Admission::StopWaiting(Entry& entry) {
  if (entry.wants_place_) {
    entry.wants_place_ = false;
    place_queue_.erase(std::remove(place_queue_.begin(), place_queue_.end(), &entry), place_queue_.end());
  }
  if (entry.waiting_) {
    entry.waiting_ = false;
    --waiting_;
    Count(waiting_by_address_, entry.key_, -1);
  }
}

void Admission::GivePlaceBack(Entry& entry) {
  if (!entry.holds_place_) return;
  entry.holds_place_ = false;
  --places_taken_;
  // Lowered before Grant, so that the choice of the next request sees this address with one place
  // fewer.
  Count(places_by_address_, entry.key_, -1);
  Grant();
}

void Admission::Grant() {
  while (places_taken_ < settings_.places && !place_queue_.empty()) {
    // The address holding fewest places first, then the request that came first.
    const auto next = std::min_element(place_queue_.begin(), place_queue_.end(), [this](Entry* a, Entry* b) {
      // If address A holds 3 places and B holds 1, B's request goes first even if A's came
      // earlier. The counts are read afresh for each place granted.
      return std::make_tuple(CountOf(places_by_address_, a->key_), a->order_) <
             std::make_tuple(CountOf(places_by_address_, b->key_), b->order_);
    });
    Entry& chosen = **next;
    place_queue_.erase(next);
    // Cleared here because the entry has just left the queue; StopWaiting then only has to take it
    // off the waiting counts.
    chosen.wants_place_ = false;
    StopWaiting(chosen);  // a request that holds a place waits no more
    chosen.holds_place_ = true;
    ++places_taken_;
    Count(places_by_address_, chosen.key_, 1);
    // Woken last, when the flags and counts already show the place as held.
    if (chosen.wake) chosen.wake();
  }
}

void Admission::Stop() {
  WakeWhere([](const Entry& entry) { return entry.waiting_; });
}

void Admission::CutSending() {
  WakeWhere([](const Entry& entry) { return entry.pending_; });
}

void Admission::WakeWhere(const std::function<bool(const Entry&)>& chosen) {
  // Chosen first: a wake may end the entry's connection and with it the entry.
  std::vector<Entry*> woken;
  for (Entry* entry : entries_)
    if (chosen(*entry)) woken.push_back(entry);
  for (Entry* entry : woken)
    if (entry->wake) entry->wake();
}

}  // namespace korvanta
