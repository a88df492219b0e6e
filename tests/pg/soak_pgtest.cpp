// Load and soak through the real binary: 64 clients mix every read route with uploads of occurrences,
// occurrence batches, photos and field applications. Every answer must be one the routes define (200, or
// the 500 text of a connection beyond 32); afterwards the server holds the descriptors and threads it
// started with and about the same memory, keeps no database connection, and every upload answered with
// success is stored whole exactly once.
//
// The test runs for KORVANTA_SOAK_SECONDS (10 unless set) with KORVANTA_SOAK_CLIENTS clients (64);
// scripts/soak runs it for 60 s.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/HttpClient.h"
#include "support/PgCluster.h"
#include "support/ProcessStats.h"
#include "support/ServerProcess.h"
#include "support/UploadLoad.h"

namespace korvanta::test {
namespace {

using namespace std::chrono_literals;

int Setting(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}

long ServerConnections(PgCluster& db) {
  return std::stol(
      *db.Scalar("select count(*) from pg_stat_activity where application_name = 'ServidorKorvanta'"));
}

// Polls `condition` every 100 ms for up to `limit`: descriptors and database sessions are given back a
// moment after the last answer (a closed connection lingers up to 2 s, a backend ends after its client).
template <typename Condition>
bool Eventually(Condition condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// The stats of `pid` once its descriptors and threads have stayed the same for a second (the thread pool is
// being started as the server begins to listen; a connection that has been answered lingers a moment).
ProcessStats Settled(pid_t pid) {
  ProcessStats last = ProcessStats::Of(pid);
  auto stable_since = std::chrono::steady_clock::now();
  const auto deadline = stable_since + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    const ProcessStats now = ProcessStats::Of(pid);
    if (now.descriptors != last.descriptors || now.threads != last.threads) {
      stable_since = std::chrono::steady_clock::now();
      last = now;
    } else if (std::chrono::steady_clock::now() - stable_since >= 1s) {
      return now;
    }
  }
  return last;
}

TEST(SoakTest, ManyClientsMixingReadsAndUploads) {
  const int seconds = Setting("KORVANTA_SOAK_SECONDS", 10);
  const int clients = Setting("KORVANTA_SOAK_CLIENTS", 64);
  PgCluster& db = PgCluster::Shared();
  db.LoadSample(kPasswordOffset);
  ServerProcess server({.database = true});
  server.Start();

  // Descriptors and threads as the server starts serving (the thread pool exists once it listens).
  ASSERT_EQ(Get(server.Port(), "/v1/index").status, 200);
  const ProcessStats fresh = Settled(server.Pid());

  // Memory is compared with what the server holds once every route has run at full load for a while: the
  // allocator keeps an arena per thread that has allocated, and those first allocations are not growth.
  UploadLoadOptions warm_options{.port = server.Port(), .clients = clients, .run = "aquecimento"};
  {
    UploadLoad warm_up(warm_options);
    warm_up.Start();
    std::this_thread::sleep_for(3s);
    warm_up.Stop();
  }
  ASSERT_TRUE(
      Eventually([&] { return ProcessStats::Of(server.Pid()).descriptors == fresh.descriptors; }, 20s))
      << "started with " << fresh.Describe() << ", now " << ProcessStats::Of(server.Pid()).Describe() << "\n"
      << ProcessStats::Descriptors(server.Pid());
  const ProcessStats warm = Settled(server.Pid());

  UploadLoadOptions options{.port = server.Port(), .clients = clients, .run = "soak"};
  UploadLoad load(options);
  ProcessStats peak;
  const auto start = std::chrono::steady_clock::now();
  load.Start();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(500ms);
    const ProcessStats now = ProcessStats::Of(server.Pid());
    peak.descriptors = std::max(peak.descriptors, now.descriptors);
    peak.threads = std::max(peak.threads, now.threads);
    peak.rss_kib = std::max(peak.rss_kib, now.rss_kib);
  }
  load.Stop();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // Every answer is one the routes define, and the server answered every request.
  EXPECT_EQ(load.Count(Answer::kUndefined), 0) << ::testing::PrintToString(load.UndefinedSamples());
  EXPECT_EQ(load.Count(Answer::kUnanswered), 0);
  EXPECT_EQ(load.Count(Answer::kFailurePage), 0);
  EXPECT_EQ(load.Count(Answer::kFailureText), 0);
  EXPECT_GT(load.Count(Answer::kSuccess), 0);
  // As many clients as places, each waiting for its answer, and connections reused: nobody is refused.
  if (Setting("KORVANTA_SOAK_EXPECT_NO_REFUSAL", 0) == 1) {
    EXPECT_EQ(load.Count(Answer::kRefused), 0);
  }

  // Resources back to their start.
  EXPECT_TRUE(
      Eventually([&] { return ProcessStats::Of(server.Pid()).descriptors == fresh.descriptors; }, 20s))
      << "started with " << fresh.Describe() << ", now " << ProcessStats::Of(server.Pid()).Describe() << "\n"
      << ProcessStats::Descriptors(server.Pid());
  const ProcessStats after = ProcessStats::Of(server.Pid());
  EXPECT_EQ(after.threads, fresh.threads);
  // Near its start: within a quarter of the warmed-up size, and never more than 64 MiB above it. A sanitizer
  // build keeps freed memory in quarantine on purpose, so there the figure says nothing.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LE(after.rss_kib, warm.rss_kib + std::min(warm.rss_kib / 4 + 8 * 1024, 64L * 1024))
      << "warmed up " << warm.Describe() << ", after " << after.Describe();
#endif
  EXPECT_TRUE(Eventually([&] { return ServerConnections(db) == 0; }, 20s))
      << ServerConnections(db) << " database sessions of the server left";

  // Every upload answered with success is stored whole exactly once; nothing is stored partly.
  const UploadCheck check = CheckUploads(db, load.Uploads(), options);
  EXPECT_TRUE(check.problems.empty()) << ::testing::PrintToString(check.problems);
  EXPECT_EQ(check.in_doubt, 0);
  EXPECT_GT(check.stored, 0);

  // Still serving.
  EXPECT_EQ(Get(server.Port(), "/v1/fazenda").status, 200);

  ReportResult("soak", std::to_string(clients) + " clients for " + std::to_string(seconds) + " s, " +
                           std::to_string(static_cast<long>(load.Requests() / elapsed)) + " requests/s; " +
                           Summary(load, check));
  ReportResult("soak resources", "fresh " + fresh.Describe() + "; warmed up " + warm.Describe() + "; peak " +
                                     peak.Describe() + "; after " + after.Describe() +
                                     "; database sessions after: " + std::to_string(ServerConnections(db)));
}

}  // namespace
}  // namespace korvanta::test
