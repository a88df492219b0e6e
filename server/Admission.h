#pragma once

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <vector>

#include "common/MemoryAccount.h"
#include "server/ClientAddress.h"
#include "server/GuessLimit.h"
#include "server/RefusalReason.h"

namespace korvanta {

class Observer;

// The admission's rules. Start-up fills them from the deployment's settings (ListenerSettingsFrom), where
// their defaults are written; only the number of places is fixed here.
struct AdmissionSettings {
  // Requests handled at once (a handler running, a list being built, an upload being stored).
  int places = 32;
  // Connections still sending their request: in all, and from one client address.
  int max_pending = 0;
  int max_pending_per_address = 0;
  // Whole requests waiting for their turn: in all, and from one client address.
  int max_waiting = 0;
  int max_waiting_per_address = 0;
  // How long a whole request may wait for its turn (a place, its list's build, memory) before it is refused.
  std::chrono::steady_clock::duration queue_wait{};
  // The bytes one client address may hold in bodies being read (0: no share).
  std::uint64_t memory_share = 0;
  int guess_burst = 0;
  int guess_per_minute = 0;
  // The leading bits of an IPv6 client's address that every rule per client counts it by (its network,
  // KeyOf); 128: each address on its own.
  int ipv6_prefix = 0;
};

// Who goes on, and when: the one room that decides, for every connection, whether it may keep sending, may
// read more of its body, gets a place among the requests handled at once, or is refused. It knows nothing
// of sockets: the listener tells it what happened to a connection (it arrived, its client is known, its
// head is here, its body grew, its request is whole, its answer is ready) and wakes the connections it
// names. Requests that find no place wait for one, in fair shares: a freed place goes to the waiting
// request whose address holds fewest places, then to the one that came first. Every rule per address
// counts a client by its key (KeyOf): its IPv4 address, or its IPv6 network of `ipv6_prefix` bits. Used
// on the listener's socket thread only; the clock is passed in, so that the rules are tested without
// sockets or sleeps.
class Admission {
 public:
  using Clock = std::chrono::steady_clock;
  using Address = boost::asio::ip::address;

  // One connection (or one list build, which takes a place on behalf of the requests sharing it) as the
  // admission sees it. Owned by the listener, registered with the admission while it lives.
  class Entry {
   public:
    Entry(Admission& admission, const Address& client, bool trusted_peer);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    const Address& Client() const noexcept { return client_; }
    bool HoldsPlace() const noexcept { return holds_place_; }
    bool Waiting() const noexcept { return waiting_; }
    bool Evicted() const noexcept { return evicted_; }
    std::uint64_t BodyHeld() const noexcept { return body_held_; }
    // When the request stops waiting and is refused.
    Clock::time_point Deadline() const noexcept { return deadline_; }

    // Called when the admission drops the connection to make room, grants it its place, or stops.
    std::function<void()> wake;

   private:
    friend class Admission;
    Admission& admission_;
    Address client_;
    ClientKey key_;      // whom the rules per address count it for
    bool trusted_peer_;  // a trusted proxy's own connection: its client is counted once it is stated
    std::uint64_t order_;
    std::list<Entry*>::iterator position_;
    bool pending_ = false;
    bool head_read_ = false;
    bool evicted_ = false;
    bool waiting_ = false;      // counted among the requests waiting for their turn
    bool wants_place_ = false;  // in the queue for a place
    bool holds_place_ = false;
    Clock::time_point deadline_{};
    std::uint64_t body_held_ = 0;
  };

  // `memory`: the process's account, whose budget bodies are weighed against.
  Admission(AdmissionSettings settings, const MemoryAccount& memory, const Observer& observer);

  const AdmissionSettings& Settings() const noexcept { return settings_; }

  // A connection arrived (`entry` was just made): nothing, or why it is refused at once. When all places
  // for connections still sending are taken, one that has not sent its whole head is dropped (woken with
  // Evicted() set) from the address holding most of them, so that a flood from a few addresses cannot keep
  // the others out.
  std::optional<RefusalReason> Arrived(Entry& entry);
  // A trusted proxy stated the connection's client: it is counted for that client from now on.
  std::optional<RefusalReason> ClientStated(Entry& entry, const Address& client);
  // Its whole head is here: it is never dropped to make room.
  void HeadRead(Entry& entry);

  // Guesses, weighed per client key: whether a request of `kind` may be looked at (a refusal is counted
  // and reported for `route`); a wrong Basic pair; a sign-in let in (it takes a token) and its verdict
  // (the token comes back unless refused).
  bool GuessesAllowed(const Address& client, GuessKind kind, std::string_view route, Clock::time_point now);
  void WrongCredentials(const Address& client, std::string_view route, Clock::time_point now);
  void SignInLetIn(const Address& client, Clock::time_point now);
  void SignInSettled(const Address& client, std::string_view route, bool refused, Clock::time_point now);
  // Writes one failure line per client key, kind and route guessed since the last report: at most
  // kGuessReportLines of them, those refused most first, and the rest summed up in one line.
  void ReportGuesses(Clock::time_point now, Clock::duration interval);
  static constexpr std::size_t kGuessReportLines = 100;

  // A body of `declared` bytes that could never fit (beyond the budget or the share) is refused at once.
  std::optional<RefusalReason> BodyCouldFit(std::uint64_t declared) const;
  // Whether the body of `entry` may grow by `more` bytes now: its address stays within its share and the
  // process within its budget. The body of the earliest connection of an address, and that of the earliest
  // of all, always may, so that bodies being read never wait on each other for ever: the process goes
  // beyond its budget by at most one body. While a list's build waits for memory (it holds a place), no
  // other body grows.
  bool MayGrow(const Entry& entry, std::uint64_t more) const;
  // Which limit holds the body back (for the refusal once it waited too long).
  RefusalReason HeldBackBy(const Entry& entry, std::uint64_t more) const;
  void BodyGrew(Entry& entry, std::uint64_t bytes);
  void BodyGone(Entry& entry);

  // The request of `entry` is whole: it leaves the connections still sending and starts waiting for its
  // turn (until now + queue wait); nothing, or why it is refused at once (too many waiting).
  std::optional<RefusalReason> Whole(Entry& entry, Clock::time_point now);
  // It asks for a place: true when it has one now; else it waits in the queue and is woken when granted.
  bool AskPlace(Entry& entry);
  // It stops waiting: it started its work, joined a build, or gave up (its deadline, its client left).
  void StopWaiting(Entry& entry);
  // It gives its place back (its answer is ready, or it ended); the place goes to the next in turn.
  void GivePlaceBack(Entry& entry);
  // The server stops: every request waiting for its turn is woken now (the listener answers it with the
  // refusal text, reason kStopping). Connections still sending go on, so that a request on its way when a
  // service manager restarts the server is not lost; CutSending wakes those still sending once the stop's
  // drain has passed.
  void Stop();
  void CutSending();

  // Read by the metrics from any thread.
  int PlacesTaken() const noexcept { return places_taken_.load(std::memory_order_relaxed); }
  int Waiting() const noexcept { return waiting_.load(std::memory_order_relaxed); }

 private:
  void Forget(Entry& entry);
  // The connection is no longer counted among those still sending.
  void LeavePending(Entry& entry);
  void Grant();
  void WakeWhere(const std::function<bool(const Entry&)>& chosen);
  int PendingFrom(const ClientKey& key) const;
  // No connection that arrived before `entry` (from `of`, when given) holds a body being read.
  bool FirstBody(const Entry& entry, const ClientKey* of) const;
  bool OverShare(const Entry& entry, std::uint64_t more) const;

  AdmissionSettings settings_;
  const MemoryAccount& memory_;
  const Observer& observer_;
  GuessLimit guesses_;
  std::uint64_t next_order_ = 0;
  std::list<Entry*> entries_;  // every registered entry, in arrival order
  int pending_ = 0;
  int evicting_ = 0;  // dropped and not yet gone
  std::map<ClientKey, int> pending_by_address_;
  std::atomic<int> waiting_{0};
  std::map<ClientKey, int> waiting_by_address_;
  std::atomic<int> places_taken_{0};
  std::map<ClientKey, int> places_by_address_;
  std::map<ClientKey, std::uint64_t> body_by_address_;
  std::vector<Entry*> place_queue_;
};

}  // namespace korvanta
