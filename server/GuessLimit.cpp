/*
 * Limits failed guesses with a token bucket per client and kind, and counts failures and refusals
 * per route for the reports. Allows checks without taking; a known failure goes to Failed, while a
 * guess still undecided goes through Take and later Settle. A client without a bucket stands for
 * one with a full bucket, which lets TakeReports drop full ones. The maps have no lock, so calls
 * must stay on one thread.
 */
#include "server/GuessLimit.h"

#include <algorithm>

namespace korvanta {

std::string_view GuessKindName(GuessKind kind) noexcept {
  return kind == GuessKind::kCredentials ? "credentials" : "sign_in";
}

GuessLimit::GuessLimit(int burst, int per_minute, int ipv6_prefix)
    : burst_(std::max(burst, 0)), per_second_(std::max(per_minute, 0) / 60.0), ipv6_prefix_(ipv6_prefix) {}

// Refills lazily, from the time since the bucket was last touched: at 60 a minute, an empty bucket
// holds 2.5 tokens after 2.5 seconds. A new bucket starts full, and a `now` earlier than the last
// adds nothing.
GuessLimit::Bucket& GuessLimit::Refilled(const Key& key, Clock::time_point now) {
  const auto [entry, added] = buckets_.try_emplace(key, Bucket{burst_, now});
  Bucket& bucket = entry->second;
  if (!added) {
    const double elapsed = std::chrono::duration<double>(now - bucket.at).count();
    bucket.tokens = std::min(burst_, bucket.tokens + std::max(elapsed, 0.0) * per_second_);
    bucket.at = now;
  }
  return bucket;
}

bool GuessLimit::Allows(const boost::asio::ip::address& address, GuessKind kind, Clock::time_point now) {
  if (burst_ <= 0) return true;
  const Key key{KeyOf(address, ipv6_prefix_), kind};
  // Looking first matters, as Refilled would add a bucket for a client that has not failed.
  if (buckets_.find(key) == buckets_.end()) return true;  // never failed, or forgotten since
  return Refilled(key, now).tokens >= 1;
}

void GuessLimit::Refused(const boost::asio::ip::address& address, GuessKind kind, std::string_view route) {
  // No token is taken, so repeated refused requests do not lengthen the wait.
  ++counts_[{Key{KeyOf(address, ipv6_prefix_), kind}, std::string(route)}].refused;
}

void GuessLimit::Failed(const boost::asio::ip::address& address, GuessKind kind, std::string_view route,
                        Clock::time_point now) {
  const Key key{KeyOf(address, ipv6_prefix_), kind};
  // Counted before the burst is checked, so failures are reported even with the limit off.
  ++counts_[{key, std::string(route)}].failed;
  if (burst_ <= 0) return;
  Bucket& bucket = Refilled(key, now);
  bucket.tokens = std::max(bucket.tokens - 1, 0.0);
}

void GuessLimit::Take(const boost::asio::ip::address& address, GuessKind kind, Clock::time_point now) {
  if (burst_ <= 0) return;
  Bucket& bucket = Refilled(Key{KeyOf(address, ipv6_prefix_), kind}, now);
  bucket.tokens = std::max(bucket.tokens - 1, 0.0);
}

void GuessLimit::Settle(const boost::asio::ip::address& address, GuessKind kind, std::string_view route,
                        bool failed, Clock::time_point now) {
  const Key key{KeyOf(address, ipv6_prefix_), kind};
  if (failed) {
    // Take has already taken the token for this guess; calling Failed here would charge it twice.
    ++counts_[{key, std::string(route)}].failed;
    return;
  }
  // The bucket may have refilled and been dropped by TakeReports since Take, leaving nothing to
  // give back.
  if (burst_ <= 0 || buckets_.find(key) == buckets_.end()) return;
  Bucket& bucket = Refilled(key, now);
  bucket.tokens = std::min(burst_, bucket.tokens + 1);
}

std::vector<GuessLimit::Report> GuessLimit::TakeReports(Clock::time_point now) {
  std::vector<Report> reports;
  reports.reserve(counts_.size());
  for (const auto& [key, counts] : counts_) {
    reports.push_back(
        Report{key.first.first.Name(), key.first.second, key.second, counts.failed, counts.refused});
  }
  counts_.clear();
  for (auto entry = buckets_.begin(); entry != buckets_.end();) {
    // The key exists, so Refilled inserts nothing during the walk. Dropping a full bucket loses
    // nothing, since a later failure recreates it full.
    if (Refilled(entry->first, now).tokens >= burst_) {
      entry = buckets_.erase(entry);
    } else {
      ++entry;
    }
  }
  return reports;
}

}  // namespace korvanta
