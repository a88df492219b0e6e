// Lists in turn, through the real binary: builds wait for their turn, requests for the same list waiting
// for it share one build (and see what was committed before they asked), and a list whose client leaves is
// stopped. Overlaps are forced with table locks, never with sleeps; what happened is read from the
// database's own view of its sessions and from the server's counters.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Credentials.h"
#include "support/HttpClient.h"
#include "support/PgCluster.h"
#include "support/Process.h"
#include "support/RawConnection.h"
#include "support/ServerProcess.h"

namespace korvanta::test {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr std::string_view kTooMany =
    "Maximum number of concurrent connections exceeded.  Please try again later";

// Statements of the server waiting on a lock.
constexpr char kWaitingOnLock[] =
    "select count(*) from pg_stat_activity where application_name = 'ServidorKorvanta' "
    "and wait_event_type = 'Lock'";

// The raw bytes of a GET of `path`, and of a sign-in log upload from machine `machine`, with credentials.
std::string RawGet(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + BasicAuth(kAuthUser, kAuthPassword) +
         "\r\n\r\n";
}
std::string RawLogUpload(const std::string& machine) {
  const std::string body = R"({"codusu":1,"maquina":")" + machine + R"(","ipmaquina":"10.0.0.9"})";
  return "POST /v1/acesso/registrarlogacesso HTTP/1.1\r\nHost: x\r\nAuthorization: " +
         BasicAuth(kAuthUser, kAuthPassword) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// A server building one list at a time, with the operators' listener for the counts.
class ListServer {
 public:
  explicit ListServer(Env env = {}) : metrics_port_(FreePort()) {
    env["KORVANTA_METRICS_PORT"] = std::to_string(metrics_port_);
    env["KORVANTA_ACCESS_LOG"] = "1";
    if (!env.contains("KORVANTA_LIST_BUILDS")) env["KORVANTA_LIST_BUILDS"] = "1";
    // Requests wait for their turn as long as a test needs, unless it says otherwise.
    if (!env.contains("KORVANTA_QUEUE_WAIT")) env["KORVANTA_QUEUE_WAIT"] = "60";
    server_ = std::make_unique<ServerProcess>(ServerProcess::Options{.database = true, .env = env});
    server_->Start();
  }
  int Port() const { return server_->Port(); }
  ServerProcess& Process() const { return *server_; }

  double Metric(const std::string& name) const { return MetricSample(metrics_port_, name); }
  // Places taken (handlers running, lists being built), and whole requests waiting for their turn.
  int InProgress() const { return static_cast<int>(Metric("korvanta_requests_in_progress")); }
  int Waiting() const { return static_cast<int>(Metric("korvanta_requests_waiting")); }
  // Database connections opened so far: one per list built (no connection is kept).
  int Connects() const { return static_cast<int>(Metric("korvanta_db_connect_duration_seconds_count")); }

 private:
  int metrics_port_;
  std::unique_ptr<ServerProcess> server_;
};

// A transaction of its own holding `tables` in access exclusive mode until Release or its end.
class TableLock {
 public:
  TableLock(PgCluster& db, const std::string& tables)
      : connection_(PQconnectdb(db.ConnectionString().c_str()), &PQfinish) {
    EXPECT_EQ(PQstatus(connection_.get()), CONNECTION_OK);
    PQclear(PQexec(connection_.get(), ("begin; lock table " + tables + " in access exclusive mode").c_str()));
  }
  void Release() { PQclear(PQexec(connection_.get(), "rollback")); }

 private:
  std::unique_ptr<PGconn, decltype(&PQfinish)> connection_;
};

class ListsTest : public ::testing::Test {
 protected:
  PgCluster& db = PgCluster::Shared();
};

// Enough warehouses and lots for their lists to be large (they wait for their turn), known to be large by
// a first build of each.
void MakeLargeLists(PgCluster& db, const ListServer& server) {
  db.Execute("delete from arqdep where coddep >= 9900; delete from arqlotes where codlot >= 9900");
  db.Execute(
      "insert into arqdep (coddep, nomdep, numcompeso) "
      "select n, 'Depósito ' || n, 1 from generate_series(9910, 12910) n");
  db.Execute(
      "insert into arqlotes (codlot, nomlot, qtdarealote, codnome, numcompeso) "
      "select n, 'Lote ' || n, 1.5, 'L' || n, 1 from generate_series(9910, 12910) n");
  for (const char* path : {"/v1/deposito", "/v1/lote"}) {
    ASSERT_GT(Get(server.Port(), path).body.size(), 64u * 1024) << path;
  }
}

void DropLargeLists(PgCluster& db) {
  db.Execute("delete from arqdep where coddep >= 9900; delete from arqlotes where codlot >= 9900");
}

// Requests for one list that wait for their turn are answered by one build with the same bytes, and that
// build's statement starts after the last of them asked: a row committed before a request asked is in its
// answer. Waiting takes no place.
TEST_F(ListsTest, WaitingRequestsForOneListShareOneBuildThatSeesWhatWasCommittedBeforeThem) {
  for (const std::string encoding : {"", "gzip"}) {
    SCOPED_TRACE("Accept-Encoding: " + encoding);
    ListServer server;
    const HeaderList headers = encoding.empty() ? HeaderList{} : HeaderList{{"Accept-Encoding", encoding}};
    MakeLargeLists(db, server);
    // The one turn is taken by a list held on a lock.
    TableLock lock(db, "arqlotes");
    std::thread held([&] { EXPECT_EQ(Get(server.Port(), "/v1/lote").status, 200); });
    ASSERT_TRUE(Eventually([&] { return db.Scalar(kWaitingOnLock) == "1"; }));
    const int connects = server.Connects();

    // Three requests for the warehouses wait for their turn; a row is committed between the first and
    // the others, as an upload on this instance or another would be.
    std::vector<HttpResponse> answers(3);
    std::vector<std::thread> waiting;
    waiting.emplace_back([&] { answers[0] = Get(server.Port(), "/v1/deposito", headers); });
    ASSERT_TRUE(Eventually([&] { return server.Waiting() == 1; }));
    db.Execute("insert into arqdep (coddep, nomdep, numcompeso) values (9901, 'Depósito novo', 1)");
    for (int i = 1; i < 3; ++i)
      waiting.emplace_back([&, i] { answers[i] = Get(server.Port(), "/v1/deposito", headers); });
    ASSERT_TRUE(Eventually([&] { return server.Waiting() == 3; }));
    EXPECT_EQ(db.Scalar(kWaitingOnLock), "1");  // none of them has started a statement
    EXPECT_EQ(server.InProgress(), 1);          // nor taken a place

    lock.Release();
    held.join();
    for (std::thread& thread : waiting)
      thread.join();
    EXPECT_EQ(server.Connects() - connects, 1);  // one build for the three (the held list had connected)
    for (const HttpResponse& answer : answers) {
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.body, answers[0].body);
      EXPECT_EQ(answer.Header("Content-Encoding").value_or(""), encoding);
      const std::string text = encoding.empty() ? answer.body : Gunzip(answer.body);
      EXPECT_NE(text.find("Dep\\u00F3sito novo"), std::string::npos);
    }
    DropLargeLists(db);
  }
}

// While a list is being built, requests for it gather in its next build, small lists too: a crowd asking
// for one list at once costs two builds, not one per request. The next build starts when the first ends,
// and sees what was committed before its requests asked.
TEST_F(ListsTest, RequestsForAListBeingBuiltGatherInItsNextBuild) {
  ListServer server;
  EXPECT_EQ(Get(server.Port(), "/v1/fazenda").status, 200);  // known small from now on
  TableLock lock(db, "compeso_fazendas");
  std::thread first([&] { EXPECT_EQ(Get(server.Port(), "/v1/fazenda").status, 200); });
  ASSERT_TRUE(Eventually([&] { return db.Scalar(kWaitingOnLock) == "1"; }));
  const int connects = server.Connects();
  std::vector<HttpResponse> answers(3);
  std::vector<std::thread> gathered;
  for (int i = 0; i < 3; ++i)
    gathered.emplace_back([&, i] { answers[i] = Get(server.Port(), "/v1/fazenda"); });
  ASSERT_TRUE(Eventually([&] { return server.Waiting() == 3; }));
  EXPECT_EQ(db.Scalar(kWaitingOnLock), "1");  // none of them has started a statement of its own
  lock.Release();
  first.join();
  for (std::thread& thread : gathered)
    thread.join();
  EXPECT_EQ(server.Connects() - connects, 1);  // one build for the three
  for (const HttpResponse& answer : answers) {
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, answers[0].body);
  }
}

// With sharing turned off each request builds its own list, one after the other.
TEST_F(ListsTest, WithSharingOffEachRequestBuildsItsOwnList) {
  ListServer server(Env{{"KORVANTA_SHARE_LISTS", "0"}});
  MakeLargeLists(db, server);
  TableLock lock(db, "arqlotes");
  std::thread held([&] { Get(server.Port(), "/v1/lote"); });
  ASSERT_TRUE(Eventually([&] { return db.Scalar(kWaitingOnLock) == "1"; }));
  const int connects = server.Connects();
  std::vector<std::thread> waiting;
  for (int i = 0; i < 3; ++i)
    waiting.emplace_back([&] { EXPECT_EQ(Get(server.Port(), "/v1/deposito").status, 200); });
  ASSERT_TRUE(Eventually([&] { return server.Waiting() == 3; }));
  lock.Release();
  held.join();
  for (std::thread& thread : waiting)
    thread.join();
  EXPECT_EQ(server.Connects() - connects, 3);
  DropLargeLists(db);
}

// A build that waited half the queue wait for its turn starts without one, so that its requests get their
// answer rather than the refusal text: here while the one turn stays taken by a list held on a lock.
TEST_F(ListsTest, ABuildThatWaitedHalfTheQueueWaitStartsWithoutATurn) {
  ListServer server(Env{{"KORVANTA_QUEUE_WAIT", "2"}});
  MakeLargeLists(db, server);
  TableLock lock(db, "arqlotes");
  std::thread held([&] { EXPECT_EQ(Get(server.Port(), "/v1/lote").status, 200); });
  ASSERT_TRUE(Eventually([&] { return db.Scalar(kWaitingOnLock) == "1"; }));
  EXPECT_EQ(Get(server.Port(), "/v1/deposito").status, 200);
  EXPECT_EQ(db.Scalar(kWaitingOnLock), "1");  // the turn is still taken
  lock.Release();
  held.join();
  DropLargeLists(db);
}

// Right after a start no list's size is known: the first request for each is built at once, without
// waiting for a turn, so a small list does not wait behind a large one; a request for a list whose first
// build still runs waits in line until that build tells the list's size.
TEST_F(ListsTest, AListOfUnknownSizeIsBuiltAtOnceSoASmallOneNeverWaitsBehindALargeOne) {
  ListServer server;
  TableLock lock(db, "arqlotes");
  std::thread held([&] { EXPECT_EQ(Get(server.Port(), "/v1/lote").status, 200); });
  ASSERT_TRUE(Eventually([&] { return db.Scalar(kWaitingOnLock) == "1"; }));
  // The warehouses, asked for the first time, are built at once although a build runs...
  std::thread more([&] { EXPECT_EQ(Get(server.Port(), "/v1/lote").status, 200); });
  ASSERT_TRUE(Eventually([&] { return server.Waiting() == 1; }));
  EXPECT_EQ(Get(server.Port(), "/v1/deposito").status, 200);
  // ...while a second request for the lots, whose first build still runs, waits in line.
  EXPECT_EQ(server.Waiting(), 1);
  EXPECT_EQ(db.Scalar(kWaitingOnLock), "1");
  lock.Release();
  held.join();
  more.join();
}

// The nice value of each thread of process `pid`, by thread id (field 19 of /proc/PID/task/TID/stat).
std::map<int, int> ThreadNices(pid_t pid) {
  std::map<int, int> nices;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream file(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // After the command's closing parenthesis: field 3 (state) onwards.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; ++i)
      if (i == 19) nices[std::stoi(task.path().filename().string())] = std::stoi(field);
  }
  return nices;
}

// A large list is built on a thread that yields the processor to the socket thread and the handlers.
TEST_F(ListsTest, ALargeListIsBuiltAtALowerPriorityThanTheSocketThread) {
  ListServer server;
  MakeLargeLists(db, server);
  TableLock lock(db, "arqlotes");
  std::thread held([&] { EXPECT_EQ(Get(server.Port(), "/v1/lote").status, 200); });
  ASSERT_TRUE(Eventually([&] { return db.Scalar(kWaitingOnLock) == "1"; }));
  const pid_t pid = server.Process().Pid();
  const std::map<int, int> nices = ThreadNices(pid);
  ASSERT_TRUE(nices.contains(pid));
  const int own = nices.at(pid);
  const auto lowered = std::count_if(nices.begin(), nices.end(), [&](const auto& thread) {
    return thread.second == std::min(own + 10, 19);
  });
  EXPECT_GE(lowered, 1) << "no thread runs below the server's own priority " << own;
  EXPECT_LT(lowered, static_cast<long>(nices.size()));
  lock.Release();
  held.join();
  DropLargeLists(db);
}

// A client that leaves while its list is built or waits for its turn ends the request: the statement is
// cancelled, the place given back, the access line says so, and the counter counts it. An upload whose
// client leaves still runs to its end.
TEST_F(ListsTest, AListWhoseClientLeavesIsStoppedAnUploadIsNot) {
  ListServer server;
  db.Execute("delete from tblogacessos where maquina = 'saiu-antes'");
  TableLock lock(db, "compeso_fazendas, tblogacessos");

  // A list being built (its statement waits on the lock), and one waiting for its turn.
  auto building = std::make_unique<RawConnection>(server.Port());
  building->Send(RawGet("/v1/fazenda"));
  ASSERT_TRUE(Eventually([&] { return db.Scalar(kWaitingOnLock) == "1"; }));
  auto waiting = std::make_unique<RawConnection>(server.Port());
  waiting->Send(RawGet("/v1/fazenda"));
  ASSERT_TRUE(Eventually([&] { return server.Waiting() == 1; }));
  EXPECT_EQ(server.InProgress(), 1);

  waiting.reset();
  EXPECT_TRUE(Eventually([&] { return server.Waiting() == 0; }));
  EXPECT_EQ(server.InProgress(), 1);
  building.reset();
  // The statement is cancelled while the lock is still held, and the place given back.
  EXPECT_TRUE(Eventually([&] { return db.Scalar(kWaitingOnLock) == "0"; }));
  EXPECT_TRUE(Eventually([&] { return server.InProgress() == 0; }));
  EXPECT_TRUE(
      Eventually([&] { return server.Metric(R"(korvanta_abandoned_total{route="/v1/fazenda"})") == 2; }));
  EXPECT_TRUE(Eventually([&] {
    return server.Process().Stderr().find("path=/v1/fazenda status=- outcome=abandoned") != std::string::npos;
  })) << server.Process().Stderr();

  // An upload sent whole, then left: it runs once the lock is gone.
  auto upload = std::make_unique<RawConnection>(server.Port());
  upload->Send(RawLogUpload("saiu-antes"));
  ASSERT_TRUE(Eventually([&] { return db.Scalar(kWaitingOnLock) == "1"; }));
  upload.reset();
  lock.Release();
  EXPECT_TRUE(Eventually(
      [&] { return db.Scalar("select count(*) from tblogacessos where maquina = 'saiu-antes'") == "1"; }));
  EXPECT_EQ(Get(server.Port(), "/v1/fazenda").status, 200);
}

// With database connections kept, a small list is built on the socket thread itself: while its statement
// waits (here on a lock), that thread serves every other request; a client that leaves calls the statement
// off there as on a worker.
TEST_F(ListsTest, ASmallListWaitingOnTheDatabaseOnTheSocketThreadHoldsUpNoOtherRequest) {
  ListServer server(Env{{"KORVANTA_DB_POOL_SIZE", "4"}, {"KORVANTA_LIST_BUILDS", "2"}});
  // Known to be small from their first builds on.
  ASSERT_EQ(Get(server.Port(), "/v1/fazenda").status, 200);
  ASSERT_EQ(Get(server.Port(), "/v1/funcionario").status, 200);
  TableLock lock(db, "compeso_fazendas");
  auto held = std::make_unique<RawConnection>(server.Port());
  held->Send(RawGet("/v1/fazenda"));
  ASSERT_TRUE(Eventually([&] { return db.Scalar(kWaitingOnLock) == "1"; }));

  EXPECT_EQ(Get(server.Port(), "/v1/index").status, 200);
  EXPECT_EQ(Get(server.Port(), "/v1/funcionario").status, 200);
  EXPECT_EQ(Get(server.Port(), "/v1/acesso/usuario").status, 200);

  held.reset();
  EXPECT_TRUE(Eventually([&] { return db.Scalar(kWaitingOnLock) == "0"; }));
  EXPECT_TRUE(Eventually([&] { return server.InProgress() == 0; }));
  EXPECT_TRUE(
      Eventually([&] { return server.Metric(R"(korvanta_abandoned_total{route="/v1/fazenda"})") == 1; }));
  lock.Release();
  EXPECT_EQ(Get(server.Port(), "/v1/fazenda").status, 200);
}

// At a stop the server refuses what is still being sent and cuts the lists in progress once the drain has
// passed (a request on its way may finish meanwhile), and lets an upload run to its end and answer it
// before it exits.
TEST_F(ListsTest, AStopRefusesWhatIsStillSentCutsListsAfterTheDrainAndFinishesUploads) {
  ListServer server(Env{{"KORVANTA_STOP_DRAIN", "1"}, {"KORVANTA_LIST_BUILDS", "2"}});
  db.Execute("delete from tblogacessos where maquina = 'na-parada'");
  TableLock lock(db, "compeso_fazendas, tblogacessos");

  auto list = std::make_unique<RawConnection>(server.Port());
  list->Send(RawGet("/v1/fazenda"));
  ASSERT_TRUE(Eventually([&] { return db.Scalar(kWaitingOnLock) == "1"; }));
  auto upload = std::make_unique<RawConnection>(server.Port());
  upload->Send(RawLogUpload("na-parada"));
  ASSERT_TRUE(Eventually([&] { return db.Scalar(kWaitingOnLock) == "2"; }));
  auto sending = std::make_unique<RawConnection>(server.Port());
  sending->Send("GET /v1/index HTTP/1.1\r\nHost: x\r\n");
  // Accepted in order: once a later connection is answered, the one still sending has been taken too.
  ASSERT_EQ(Get(server.Port(), "/v1/index").status, 200);

  server.Process().Signal(SIGTERM);
  EXPECT_TRUE(sending->ReadUntil(kTooMany, 10s)) << sending->Received();
  // After the drain the list's statement is cancelled, while the lock still holds the upload's.
  EXPECT_TRUE(Eventually([&] { return db.Scalar(kWaitingOnLock) == "1"; }));
  EXPECT_EQ(list->ReadUntilClosed(10s), std::optional<std::string>(""));
  lock.Release();
  EXPECT_TRUE(upload->ReadUntil(R"({"result":"SUCESSO"})", 10s)) << upload->Received();
  EXPECT_EQ(server.Process().WaitExit(20s), 0);
  EXPECT_EQ(db.Scalar("select count(*) from tblogacessos where maquina = 'na-parada'"), "1");
  EXPECT_NE(server.Process().Stderr().find("path=/v1/fazenda status=- outcome=stopped"), std::string::npos)
      << server.Process().Stderr();
}

}  // namespace
}  // namespace korvanta::test
