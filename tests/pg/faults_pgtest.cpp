// Faults under upload load, through the real binary: PostgreSQL stopped and started again, PgBouncer
// restarted, the server killed with SIGKILL and started again. Afterwards every upload is compared with the
// rows: each answered with success is stored whole exactly once, each answered otherwise (or not at all)
// left nothing partial (no posting without its items, no photo without its occurrence's device number used
// up), and the server serves again without anyone stepping in.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/HttpClient.h"
#include "support/PgBouncer.h"
#include "support/PgCluster.h"
#include "support/Process.h"
#include "support/ServerProcess.h"
#include "support/UploadLoad.h"

namespace korvanta::test {
namespace {

using namespace std::chrono_literals;

constexpr int kClients = 24;

long ServerConnections(PgCluster& db) {
  return std::stol(
      *db.Scalar("select count(*) from pg_stat_activity where application_name = 'ServidorKorvanta'"));
}

// Each kind of upload once, and a read: all must succeed.
void ExpectServing(int port, const std::string& run) {
  UploadLoadOptions options{.port = port, .clients = 1, .run = run};
  UploadLoad load(options);
  load.Start();
  std::this_thread::sleep_for(1500ms);
  load.Stop();
  EXPECT_GT(load.Requests(), 0);
  EXPECT_EQ(load.Count(Answer::kSuccess), load.Requests())
      << Summary(load, CheckUploads(PgCluster::Shared(), load.Uploads(), options));
  EXPECT_EQ(Get(port, "/v1/fazenda").status, 200);
}

void ExpectConsistent(const UploadLoad& load, const UploadLoadOptions& options, const std::string& name) {
  PgCluster& db = PgCluster::Shared();
  const UploadCheck check = CheckUploads(db, load.Uploads(), options);
  EXPECT_TRUE(check.problems.empty()) << ::testing::PrintToString(check.problems);
  EXPECT_EQ(load.Count(Answer::kUndefined), 0) << ::testing::PrintToString(load.UndefinedSamples());
  EXPECT_GT(check.stored, 0);
  ReportResult(name, Summary(load, check));
}

class FaultsTest : public ::testing::Test {
 protected:
  void SetUp() override { PgCluster::Shared().LoadSample(kPasswordOffset); }
};

TEST_F(FaultsTest, PostgresStoppedAndStartedUnderUploadLoad) {
  PgCluster& db = PgCluster::Shared();
  ServerProcess server({.database = true});
  server.Start();
  UploadLoadOptions options{.port = server.Port(), .clients = kClients, .run = "pgstop"};
  UploadLoad load(options);
  load.Start();
  std::this_thread::sleep_for(3s);
  db.Stop();  // fast shutdown: open transactions are cut off
  std::this_thread::sleep_for(2s);
  db.Start();
  std::this_thread::sleep_for(3s);
  load.Stop();

  // The server answered every request, with a success or a failure it defines.
  EXPECT_EQ(load.Count(Answer::kUnanswered), 0);
  EXPECT_GT(load.Count(Answer::kFailurePage) + load.Count(Answer::kFailureText), 0);
  ExpectConsistent(load, options, "PostgreSQL stopped 2 s under load");
  ExpectServing(server.Port(), "pgstop-after");
}

TEST_F(FaultsTest, PgBouncerRestartedUnderUploadLoad) {
  PgCluster& db = PgCluster::Shared();
  PgBouncer bouncer(db);
  ServerProcess server({.database = true, .env = {{"KORVANTA_DB_PORT", std::to_string(bouncer.Port())}}});
  server.Start();
  UploadLoadOptions options{.port = server.Port(), .clients = kClients, .run = "bouncer"};
  UploadLoad load(options);
  load.Start();
  std::this_thread::sleep_for(3s);
  bouncer.Stop();  // immediate shutdown: client and server connections are closed at once
  std::this_thread::sleep_for(1s);
  bouncer.Start();
  std::this_thread::sleep_for(3s);
  load.Stop();

  EXPECT_EQ(load.Count(Answer::kUnanswered), 0);
  EXPECT_GT(load.Count(Answer::kFailurePage) + load.Count(Answer::kFailureText), 0) << bouncer.LogTail();
  ExpectConsistent(load, options, "PgBouncer restarted under load");
  ExpectServing(server.Port(), "bouncer-after");
}

TEST_F(FaultsTest, ServerKilledInTheMiddleOfUploadsAndStartedAgain) {
  PgCluster& db = PgCluster::Shared();
  TempDir config;
  const std::string port = std::to_string(FreePort());
  const ServerProcess::Options server_options{
      .database = true, .config_dir = config.Path(), .port_text = port};
  auto server = std::make_unique<ServerProcess>(server_options);
  server->Start();
  // Large batches and postings keep many uploads in the middle of their transaction at any moment.
  UploadLoadOptions options{.port = server->Port(),
                            .clients = kClients,
                            .run = "kill",
                            .batch_rows = 200,
                            .items = 60,
                            .plots = 20,
                            .photo_bytes = 400000};
  UploadLoad load(options);
  load.Start();
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(2s);
    server->Signal(SIGKILL);
    ASSERT_EQ(server->WaitExit(20s), 128 + SIGKILL);
    // Started again the way a service manager would, on the same port with the same settings.
    server = std::make_unique<ServerProcess>(server_options);
    server->Start();
  }
  std::this_thread::sleep_for(2s);
  load.Stop();

  // Transactions cut off by the kill are rolled back once the database notices the client is gone.
  EXPECT_TRUE([&] {
    for (int i = 0; i < 200; ++i) {
      if (ServerConnections(db) == 0) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }());
  EXPECT_GT(load.Count(Answer::kUnanswered), 0);
  ExpectConsistent(load, options, "server killed with SIGKILL 3 times under load");
  ExpectServing(server->Port(), "kill-after");
}

// The listening socket held apart from the server, as systemd's socket unit holds it: a server stopped with
// SIGTERM and started again on it loses nothing. Arrivals wait in the socket's queue while no server
// accepts; no upload is refused, none fails, and every upload is stored once.
TEST_F(FaultsTest, ServerRestartedOnAHeldSocketLosesNothing) {
  // Above descriptor 3, where the server is handed it.
  const UniqueFd opened(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const UniqueFd socket_holder(::fcntl(opened.Get(), F_DUPFD_CLOEXEC, 10));
  const int held = socket_holder.Get();
  ASSERT_GE(held, 10);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(held, 4096), 0);

  const ServerProcess::Options server_options{.database = true, .listen_socket = held};
  auto server = std::make_unique<ServerProcess>(server_options);
  server->Start();
  const int port = server->Port();
  UploadLoadOptions options{.port = port, .clients = kClients, .run = "restart", .refused_pause = 0ms};
  UploadLoad load(options);
  load.Start();
  for (int round = 0; round < 2; ++round) {
    std::this_thread::sleep_for(2s);
    server->Signal(SIGTERM);
    ASSERT_EQ(server->WaitExit(30s), 0);
    server = std::make_unique<ServerProcess>(server_options);
    server->Start();
    ASSERT_EQ(server->Port(), port);
  }
  std::this_thread::sleep_for(2s);
  load.Stop();

  // A list still waiting for its turn when a stop begins gets the refusal text, which the app asks again
  // for; no upload is refused.
  for (const auto& [what, answers] : load.Counts()) {
    if (what.starts_with("GET ")) continue;
    const auto refused = answers.find(Answer::kRefused);
    EXPECT_EQ(refused == answers.end() ? 0 : refused->second, 0) << what;
  }
  EXPECT_EQ(load.Count(Answer::kUnanswered), 0);
  EXPECT_EQ(load.Count(Answer::kFailurePage), 0);
  const UploadCheck check = CheckUploads(PgCluster::Shared(), load.Uploads(), options);
  EXPECT_EQ(check.in_doubt, 0);
  EXPECT_EQ(check.not_stored, 0);
  ExpectConsistent(load, options, "server stopped with SIGTERM and started again on a held socket, twice");
}

}  // namespace
}  // namespace korvanta::test
