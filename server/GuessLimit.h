#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/ClientAddress.h"

namespace korvanta {

// What a client may get wrong before it is slowed down: the Basic pair every request presents, and a
// user's password at sign-in.
enum class GuessKind { kCredentials, kSignIn };
std::string_view GuessKindName(GuessKind kind) noexcept;

// A token bucket per client and kind of guess: every failure takes a token, tokens come back at a steady
// rate up to the burst, and while a client has no whole token left its requests of that kind are refused
// without being looked at. A client is its key (an IPv4 address, an IPv6 network: KeyOf), so that a
// guesser moving from address to address inside its IPv6 network keeps one bucket. Only failures take
// tokens, so a farm's phones behind one address are never slowed by their own successes. Used on one
// thread (the listener's).
class GuessLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // `burst`: failures a client may make at once; `per_minute`: failures it may make every minute after
  // them. A burst of 0 turns the limit off. `ipv6_prefix`: the leading bits that make an IPv6 client.
  GuessLimit(int burst, int per_minute, int ipv6_prefix);

  // False while `address` has used up its failures of `kind`: its request is to be refused.
  bool Allows(const boost::asio::ip::address& address, GuessKind kind, Clock::time_point now = Clock::now());
  // A request of `kind` from `address` on `route` refused past its limit (for the reports).
  void Refused(const boost::asio::ip::address& address, GuessKind kind, std::string_view route);
  // A failed guess of `kind` from `address`: takes a token and counts it.
  void Failed(const boost::asio::ip::address& address, GuessKind kind, std::string_view route,
              Clock::time_point now = Clock::now());
  // A guess whose verdict comes later (a sign-in, answered by the database) takes its token when it is
  // let in, so that guesses in flight at once cannot pass the limit together; Settle gives the token back
  // when it turned out no failure, or counts the failure.
  void Take(const boost::asio::ip::address& address, GuessKind kind, Clock::time_point now = Clock::now());
  void Settle(const boost::asio::ip::address& address, GuessKind kind, std::string_view route, bool failed,
              Clock::time_point now = Clock::now());

  // What a client did since the last report: one entry per client, kind and route.
  struct Report {
    std::string address;  // the client's key as lines name it: "203.0.113.5", "2001:db8:1:2::/64"
    GuessKind kind;
    std::string route;
    std::uint64_t failed = 0;
    std::uint64_t refused = 0;
  };
  // Takes the reports gathered so far, and forgets addresses whose buckets are full again.
  std::vector<Report> TakeReports(Clock::time_point now = Clock::now());

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point at;
  };
  using Key = std::pair<ClientKey, GuessKind>;
  struct Counts {
    std::uint64_t failed = 0;
    std::uint64_t refused = 0;
  };

  Bucket& Refilled(const Key& key, Clock::time_point now);

  double burst_;
  double per_second_;
  int ipv6_prefix_;
  std::map<Key, Bucket> buckets_;
  std::map<std::pair<Key, std::string>, Counts> counts_;
};

}  // namespace korvanta
