// Database connections reused (KORVANTA_DB_POOL_SIZE) and the statement timeout, through the real binary.
// Connections are counted by the server's own metrics (each new one is one observation of the connect
// histogram) and by the database's pg_stat_activity.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/HttpClient.h"
#include "support/PgBouncer.h"
#include "support/PgCluster.h"
#include "support/Process.h"
#include "support/ServerProcess.h"

namespace korvanta::test {
namespace {

using namespace std::chrono_literals;

constexpr char kSessions[] =
    "select count(*) from pg_stat_activity where application_name = 'ServidorKorvanta'";

using Env = std::map<std::string, std::optional<std::string>>;

// A server with connection reuse and the operators' listener, for the counts.
class PoolServer {
 public:
  explicit PoolServer(Env env) : metrics_port_(FreePort()) {
    env["KORVANTA_METRICS_PORT"] = std::to_string(metrics_port_);
    server_ = std::make_unique<ServerProcess>(ServerProcess::Options{.database = true, .env = env});
    server_->Start();
  }
  int Port() const { return server_->Port(); }
  ServerProcess& Process() { return *server_; }

  double Metric(const std::string& name) const { return MetricSample(metrics_port_, name); }
  // New database connections opened so far.
  int Connects() const { return static_cast<int>(Metric("korvanta_db_connect_duration_seconds_count")); }
  int Idle() const { return static_cast<int>(Metric("korvanta_db_connections{state=\"idle\"}")); }

 private:
  int metrics_port_;
  std::unique_ptr<ServerProcess> server_;
};

// The pids of the server's sessions.
std::set<std::string> SessionPids(PgCluster& db) {
  std::set<std::string> pids;
  for (const auto& row :
       db.Query("select pid::text from pg_stat_activity where application_name = 'ServidorKorvanta'"))
    pids.insert(*row[0]);
  return pids;
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db.ResetTables();
    db.LoadSample(kPasswordOffset);
  }
  PgCluster& db = PgCluster::Shared();
};

TEST_F(PoolTest, ConnectionsAreReusedAndIdleOnesClosed) {
  PoolServer server(Env{{"KORVANTA_DB_POOL_SIZE", "4"}, {"KORVANTA_DB_POOL_IDLE_SECONDS", "2"}});
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(Get(server.Port(), "/v1/fazenda").status, 200);
  // One request after the other: one connection served them all, and waits in the pool.
  EXPECT_EQ(server.Connects(), 1);
  EXPECT_EQ(server.Idle(), 1);
  EXPECT_EQ(SessionPids(db).size(), 1u);
  // Idle past the limit: closed.
  EXPECT_TRUE(Eventually([&] { return db.Scalar(kSessions) == "0"; }));
  EXPECT_EQ(server.Idle(), 0);
  EXPECT_EQ(Get(server.Port(), "/v1/fazenda").status, 200);
  EXPECT_EQ(server.Connects(), 2);
}

// A kept connection that the database ended meanwhile never fails the request that takes it next.
TEST_F(PoolTest, AKeptConnectionThatDiedIsReplaced) {
  PoolServer server(Env{{"KORVANTA_DB_POOL_SIZE", "4"}});
  struct Case {
    const char* name;
    std::function<void()> end_it;
  };
  const Case cases[] = {
      {"terminated by an administrator",
       [&] {
         db.ExecuteAsSuperuser(
             "select pg_terminate_backend(pid) from pg_stat_activity where "
             "application_name = 'ServidorKorvanta'");
       }},
      {"the database restarted",
       [&] {
         db.Stop();
         db.Start();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Get(server.Port(), "/v1/fazenda").status, 200);
    ASSERT_TRUE(Eventually([&] { return db.Scalar(kSessions) == "1"; }));
    const int connects = server.Connects();
    c.end_it();
    // Reads and writes alike.
    EXPECT_EQ(Get(server.Port(), "/v1/fazenda").status, 200);
    EXPECT_EQ(server.Connects(), connects + 1);
    const HttpResponse login =
        Post(server.Port(), "/v1/acesso/registrarlogacesso", R"({"codusu":1,"maquina":"m","ipmaquina":"i"})");
    EXPECT_EQ(login.body, R"({"result":"SUCESSO"})");
  }
}

// A connection whose transaction failed is closed, never handed on aborted; the next requests on a pool of
// one succeed.
TEST_F(PoolTest, AFailedTransactionIsNeverHandedOn) {
  PoolServer server(Env{{"KORVANTA_DB_POOL_SIZE", "1"}});
  ASSERT_EQ(Get(server.Port(), "/v1/fazenda").status, 200);
  const int connects = server.Connects();
  // A value too long for its column: the write fails inside its guard.
  const std::string too_long = R"({"codusu":1,"maquina":")" + std::string(300, 'm') + R"(","ipmaquina":"i"})";
  EXPECT_EQ(Post(server.Port(), "/v1/acesso/registrarlogacesso", too_long).body, R"({"result":"ERRO"})");
  EXPECT_EQ(Get(server.Port(), "/v1/fazenda").status, 200);
  EXPECT_EQ(
      Post(server.Port(), "/v1/acesso/registrarlogacesso", R"({"codusu":1,"maquina":"m","ipmaquina":"i"})")
          .body,
      R"({"result":"SUCESSO"})");
  // The failed one was closed and replaced once.
  EXPECT_EQ(server.Connects(), connects + 1);
}

// 32 postings at once with a pool of one: the ones that find no idle connection open their own, none waits
// for another, and no two share an id.
TEST_F(PoolTest, ConcurrentPostingsWithAPoolOfOne) {
  PoolServer server(Env{{"KORVANTA_DB_POOL_SIZE", "1"}});
  const std::string header =
      R"({"NUMCOMPESO":1,"IMEI":"pool-test","TIPLAN":1,"DATLAN":"05/01/2022","HORLAN":"08:00",)"
      R"("CODCICLO":1,"CODFUN":"7","NOMFUN":"Ana","CODBEM":2,"NOMBEM":"Trator",)"
      R"("ANOTACAO":"","TIPTALHAO":"T","status":"A"})";
  const std::string item =
      R"([{"CODPRODID":1,"QTDPRO":2.5,"CODDEP":1,"NOMDEP":"D","ANOTACAO":"","CODETAPA":1,)"
      R"("QTDHA":1,"QTDPORHA":2.5,"SITLAN":"A","status":"A"}])";
  const std::string body = StringMembersBody({{"lancamento", header}, {"itens", item}});
  std::vector<std::thread> posters;
  std::vector<std::string> answers(32);
  for (int i = 0; i < 32; ++i)
    posters.emplace_back(
        [&, i] { answers[i] = Post(server.Port(), "/v1/aplicacao/sincronizar", body).body; });
  for (std::thread& poster : posters)
    poster.join();
  EXPECT_EQ(answers, std::vector<std::string>(32, R"({"mensagem":"SUCESSO"})"));
  EXPECT_EQ(db.Scalar("select count(distinct id) from arqaplicacoes where imei = 'pool-test'"), "32");
  EXPECT_EQ(db.Scalar("select count(*) from arqaplicacaoitens i join arqaplicacoes a on a.id = i.idlan "
                      "where a.imei = 'pool-test'"),
            "32");
}

// A statement waiting on a lock is cancelled at the statement timeout: a list gets the failure page, a write
// its error text, and the places are free again.
TEST_F(PoolTest, TheStatementTimeoutEndsALockWait) {
  PoolServer server(Env{{"KORVANTA_DB_POOL_SIZE", "4"}, {"KORVANTA_DB_STATEMENT_TIMEOUT", "1"}});
  std::unique_ptr<PGconn, decltype(&PQfinish)> locker(PQconnectdb(db.ConnectionString().c_str()), &PQfinish);
  ASSERT_EQ(PQstatus(locker.get()), CONNECTION_OK);
  PQclear(PQexec(locker.get(), "begin; lock table compeso_fazendas, tblogacessos in access exclusive mode"));

  const HttpResponse list = Get(server.Port(), "/v1/fazenda");
  EXPECT_EQ(list.status, 500);
  EXPECT_NE(list.body.find("canceling statement due to statement timeout"), std::string::npos) << list.body;
  const HttpResponse write =
      Post(server.Port(), "/v1/acesso/registrarlogacesso", R"({"codusu":1,"maquina":"m","ipmaquina":"i"})");
  EXPECT_EQ(write.body, R"({"result":"ERRO"})");
  // Nothing of the server waits on the lock any more.
  EXPECT_TRUE(Eventually([&] {
    return db.Scalar(
               "select count(*) from pg_stat_activity where application_name = 'ServidorKorvanta' "
               "and wait_event_type = 'Lock'") == "0";
  }));
  PQclear(PQexec(locker.get(), "rollback"));
  EXPECT_EQ(Get(server.Port(), "/v1/fazenda").status, 200);
  EXPECT_EQ(Get(server.Port(), "/v1/index").status, 200);
}

// Behind PgBouncer in transaction mode: reuse and the statement timeout work the same, and a restart of
// PgBouncer never fails the next request.
TEST_F(PoolTest, ThroughPgBouncerInTransactionMode) {
  PgBouncer bouncer(db);
  PoolServer server(Env{{"KORVANTA_DB_POOL_SIZE", "4"},
                        {"KORVANTA_DB_STATEMENT_TIMEOUT", "1"},
                        {"KORVANTA_DB_PORT", std::to_string(bouncer.Port())}});
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(Get(server.Port(), "/v1/fazenda").status, 200);
  EXPECT_EQ(server.Connects(), 1);

  std::unique_ptr<PGconn, decltype(&PQfinish)> locker(PQconnectdb(db.ConnectionString().c_str()), &PQfinish);
  ASSERT_EQ(PQstatus(locker.get()), CONNECTION_OK);
  PQclear(PQexec(locker.get(), "begin; lock table compeso_fazendas in access exclusive mode"));
  const HttpResponse list = Get(server.Port(), "/v1/fazenda");
  EXPECT_EQ(list.status, 500);
  EXPECT_NE(list.body.find("canceling statement due to statement timeout"), std::string::npos) << list.body;
  PQclear(PQexec(locker.get(), "rollback"));
  EXPECT_EQ(Get(server.Port(), "/v1/fazenda").status, 200);

  bouncer.Stop();
  bouncer.Start();
  EXPECT_EQ(Get(server.Port(), "/v1/fazenda").status, 200);
  EXPECT_EQ(
      Post(server.Port(), "/v1/acesso/registrarlogacesso", R"({"codusu":1,"maquina":"m","ipmaquina":"i"})")
          .body,
      R"({"result":"SUCESSO"})");
}

// At a stop, after the requests in progress, the kept connections are closed.
TEST_F(PoolTest, AStopClosesTheKeptConnections) {
  PoolServer server(Env{{"KORVANTA_DB_POOL_SIZE", "8"}});
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i)
    readers.emplace_back([&] { Get(server.Port(), "/v1/fazenda"); });
  for (std::thread& reader : readers)
    reader.join();
  ASSERT_NE(db.Scalar(kSessions), "0");
  server.Process().Signal(SIGTERM);
  EXPECT_EQ(server.Process().WaitExit(20s), 0);
  EXPECT_TRUE(Eventually([&] { return db.Scalar(kSessions) == "0"; }));
}

}  // namespace
}  // namespace korvanta::test
