// What operators see of the real server: failure lines, access lines, the metrics listener with its health
// endpoints, and the notifications to systemd. Nothing a client sends may appear in any of it.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/HttpClient.h"
#include "support/PgCluster.h"
#include "support/Process.h"
#include "support/ServerProcess.h"

namespace korvanta::test {
namespace {

using namespace std::chrono_literals;

// Every value the requests below send that must not reach any line.
constexpr char kMarker[] = "MARCADOR7f3a";

// An occurrence upload whose members can be replaced (`member` -> JSON value text).
std::string Occurrence(const std::string& member = {}, const std::string& value = {}) {
  // Values are JSON text, not plain strings, so a string member brings its own quotes. Both obs
  // and imei hold the marker, so an upload built here plants it unless the caller replaces one of
  // them, and even then the other still carries it.
  std::vector<std::pair<std::string, std::string>> members = {{"id", "57"},
                                                              {"idtipoco", "1"},
                                                              {"tipoco", "\"Praga\""},
                                                              {"datoco", "\"14/03/2022 09:30:00\""},
                                                              {"codnome", "\"T01\""},
                                                              {"codlot", "4"},
                                                              {"nomlot", "\"Cachoeira\""},
                                                              {"codciclo", "1"},
                                                              {"obs", std::string("\"") + kMarker + "\""},
                                                              {"codusu", "3"},
                                                              {"imei", std::string("\"") + kMarker + "\""},
                                                              {"lat", "-21.1767"},
                                                              {"lng", "-47.8208"},
                                                              {"numcompeso", "2"},
                                                              {"status", "\"A\""}};
  std::string object = "{";
  for (const auto& [name, text] : members) {
    // The object starts as a lone brace, so a size above 1 means a member has already been written
    // and a comma is due.
    if (object.size() > 1) object += ',';
    // The replacement goes in verbatim: Occurrence("status", "\"AB\"") yields "status":"AB". With
    // the default empty member no name matches and the object keeps its defaults.
    object += "\"" + name + "\":" + (name == member ? value : text);
  }
  return object + "}";
}

// One server process serves the whole suite, while the tables are reset before each test. Its
// output and counters therefore carry over from test to test, so a test notes the length of
// Stderr() or the counter values first and judges only what was added.
class ObserveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The port is chosen before the server exists because it has to be passed in through the
    // environment, and Operators() needs the same number later.
    metrics_port_ = FreePort();
    server_ = std::make_unique<ServerProcess>(
        ServerProcess::Options{.database = true,
                               .env = {{"KORVANTA_FAILURE_LOG", "1"},
                                       {"KORVANTA_ACCESS_LOG", "1"},
                                       {"KORVANTA_METRICS_PORT", std::to_string(metrics_port_)}}});
    server_->Start();
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override { PgCluster::Shared().ResetTables(); }

  static int Port() { return server_->Port(); }
  // Sends no credentials: the operators' listener answers without them, unlike the app's port.
  static HttpResponse Operators(std::string_view path) { return Get(metrics_port_, path, {}, Auth::kNone); }

  // The stderr lines written since `from` (a length of Stderr() taken before).
  static std::vector<std::string> LinesSince(size_t from, std::string_view kind) {
    const std::string text = server_->Stderr().substr(from);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
      const size_t end = text.find('\n', start);
      // Without a closing newline, end is npos and the count is huge; substr clamps it to the rest
      // of the text, so an unfinished last line is still looked at.
      const std::string line = text.substr(start, end - start);
      // The spaces on both sides make the kind a word of its own: "failure" does not match inside
      // "outcome=failure_page".
      if (line.find(std::string(" ") + std::string(kind) + " ") != std::string::npos) lines.push_back(line);
      // Needed before the step below: npos + 1 wraps to 0, and the scan would start over without
      // end.
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return lines;
  }

  static inline int metrics_port_ = 0;
  static inline std::unique_ptr<ServerProcess> server_;
};

TEST_F(ObserveTest, FailedOperationsLeaveALineWithNamesAndNoValue) {
  struct Case {
    const char* name;
    // A callable rather than a ready answer, so that the request goes out only after the tables
    // are reset and the length of stderr is noted.
    std::function<HttpResponse()> send;
    int status;
    std::vector<std::string> fields;  // each must be in the one failure line
  };
  PgCluster& db = PgCluster::Shared();
  const Case cases[] = {
      {"a value too long for its column",
       [] {
         // The database refuses the two-letter status, yet the client gets status 200 with an
         // error text. The failure line has to tell what the status does not: the answer given,
         // the exception kind and the SQLSTATE.
         return Post(Port(), "/v1/ocorrencia/registrar",
                     StringMembersBody({{"ocorrencia", Occurrence("status", "\"AB\"")}}));
       },
       200,
       {"method=POST", "route=/v1/ocorrencia/registrar", "outcome=error_text",
        R"(answer="{\"mensagem\":\"ERRO\"}")", "kind=EPgNativeException", "sqlstate=22001"}},
      {"a text where an upload's number belongs",
       [] {
         // The marker itself is the text that cannot be converted. The line must name the member,
         // codlot, without quoting the value that failed.
         return Post(
             Port(), "/v1/ocorrencia/registrar",
             StringMembersBody({{"ocorrencia", Occurrence("codlot", std::string("\"") + kMarker + "\"")}}));
       },
       200,
       {"route=/v1/ocorrencia/registrar", "outcome=error_text", "kind=EConvertError", "member=codlot"}},
      {"a text where a body's number belongs",
       [] {
         return Post(Port(), "/v1/acesso/efetuarlogin",
                     std::string("{\"codusu\":\"") + kMarker + "\",\"senha\":\"" + kMarker + "\"}");
       },
       500,
       {"method=POST", "route=/v1/acesso/efetuarlogin", "outcome=failure_page", "kind=EConvertError",
        "member=codusu"}},
      {"a key the database already holds",
       [&db] {
         // After setval to 100 the sequence hands out 101 next. The row inserted below already
         // holds 101 and, having an explicit id, does not advance the sequence, so the server's
         // own insert collides on the primary key.
         db.Execute("select setval('arqaplicacoes_id_seq', 100)");
         db.Execute("insert into arqaplicacoes (id) values (101)");
         const std::string header = std::string(R"({"NUMCOMPESO":1,"IMEI":")") + kMarker +
                                    R"(","TIPLAN":1,"DATLAN":"05/01/2022","HORLAN":"08:00","CODCICLO":1,)"
                                    R"("CODFUN":"7","NOMFUN":"Ana","CODBEM":2,"NOMBEM":"Trator",)"
                                    R"("ANOTACAO":"","TIPTALHAO":"T","status":"A"})";
         return Post(Port(), "/v1/aplicacao/sincronizar", StringMembersBody({{"lancamento", header}}));
       },
       200,
       {"route=/v1/aplicacao/sincronizar", "outcome=error_text", "sqlstate=23505", "table=arqaplicacoes",
        "constraint=arqaplicacoes_pkey"}},
      {"an upload that holds no rows",
       [] {
         return Post(Port(), "/v1/ocorrencia/registrar", StringMembersBody({{"ocorrencia", "[]"}}));
       },
       500,
       {"route=/v1/ocorrencia/registrar", "outcome=failure_page", "kind=EDatabaseError"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole test, not for each case, so rows such as the 101 of the
    // duplicate key case must be cleared here.
    db.ResetTables();
    const size_t from = server_->Stderr().size();
    const HttpResponse answer = c.send();
    EXPECT_EQ(answer.status, c.status) << answer.body;
    std::vector<std::string> lines;
    // The line may reach stderr after the client has its answer, so this polls for up to 50 times
    // 20 ms, about a second, and stops once a line is there.
    for (int i = 0; i < 50 && lines.empty(); ++i) {
      std::this_thread::sleep_for(20ms);
      lines = LinesSince(from, "failure");
    }
    // An assertion that ends the test, because lines[0] is read below.
    ASSERT_EQ(lines.size(), 1u) << server_->Stderr().substr(from);
    // The leading space ties the match to the start of a field, so a name cannot match in the tail
    // of a longer one.
    for (const std::string& field : c.fields)
      EXPECT_NE(lines[0].find(" " + field), std::string::npos) << field << " in " << lines[0];
    EXPECT_NE(lines[0].find(" duration="), std::string::npos) << lines[0];
  }
  // Searches everything since the server started, not just the last case, so output caused by
  // earlier tests of the suite is covered too.
  EXPECT_EQ(server_->Stderr().find(kMarker), std::string::npos) << server_->Stderr();
  EXPECT_EQ(server_->Stdout().find(kMarker), std::string::npos) << server_->Stdout();
}

TEST_F(ObserveTest, AccessLinesCarryNeitherQueryNorCredentials) {
  const std::string secret = std::string(kMarker) + "-senha";
  const std::string credentials = BasicAuth("app", secret);
  // Drops the six characters of "Basic ".
  const std::string encoded = credentials.substr(6);  // the Base64 text itself
  const size_t from = server_->Stderr().size();
  // Credentials in the query parameter, wrong: 401.
  const HttpResponse refused =
      Get(Port(), "/v1/fazenda?Authorization=Basic%20" + encoded + "&x=" + kMarker, {}, Auth::kNone);
  EXPECT_EQ(refused.status, 401);
  const HttpResponse served = Get(Port(), "/v1/fazenda?filtro=" + std::string(kMarker));
  EXPECT_EQ(served.status, 200);

  std::vector<std::string> lines;
  for (int i = 0; i < 50 && lines.size() < 2; ++i) {
    std::this_thread::sleep_for(20ms);
    lines = LinesSince(from, "access");
  }
  ASSERT_EQ(lines.size(), 2u) << server_->Stderr().substr(from);
  // regex_match must cover the whole line, and the path is followed directly by the status, so a
  // query string has no place to appear. The peer's port and the times vary and are matched by
  // form only.
  const std::regex shape(R"(.* access peer=127\.0\.0\.1:\d+ method=GET path=/v1/fazenda status=(401|200) )"
                         R"(bytes=\d+ duration=\d+\.\d{6})");
  for (const std::string& line : lines) {
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
    EXPECT_EQ(line.find('?'), std::string::npos) << line;
  }
  const std::string everything = server_->Stdout() + server_->Stderr();
  // The Base64 form needs its own search: it does not contain the marker as readable text, so
  // looking for the marker alone would miss it.
  for (const std::string& value : {std::string(kMarker), secret, encoded})
    EXPECT_EQ(everything.find(value), std::string::npos) << value;
}

TEST_F(ObserveTest, CountersMoveWithRequestsRefusalsAndErrorTexts) {
  // The counters run on from earlier tests, so only the difference from this snapshot means
  // anything.
  const std::string before = Operators("/metrics").body;
  Get(Port(), "/v1/fazenda");
  Get(Port(), "/v1/fazenda");
  Get(Port(), "/v1/fazenda", {}, Auth::kNone);
  Get(Port(), "/v1/nada");
  Post(Port(), "/v1/ocorrencia/registrar",
       StringMembersBody({{"ocorrencia", Occurrence("status", "\"AB\"")}}));
  HttpResponse metrics;
  // Captures metrics by reference, so each round of the loop below compares the newest scrape.
  // Exact equality works because these counts are small whole numbers, which a double holds
  // exactly.
  const auto moved = [&](const std::string& name, double by) {
    return MetricSample(metrics.body, name) - MetricSample(before, name) == by;
  };
  const std::string ok = R"(korvanta_http_requests_total{method="GET",route="/v1/fazenda",status="200"})";
  const std::string unauthorized =
      R"(korvanta_http_requests_total{method="GET",route="/v1/fazenda",status="401"})";
  // A path with no route is counted under "unmatched", so the path the client sent, /v1/nada, does
  // not become a label.
  const std::string unknown = R"(korvanta_http_requests_total{method="GET",route="unmatched",status="404"})";
  const std::string errors = R"(korvanta_operation_errors_total{operation="/v1/ocorrencia/registrar"})";
  // The access is counted once its answer has gone out, a moment after the client read it.
  for (int i = 0; i < 50; ++i) {
    metrics = Operators("/metrics");
    if (moved(ok, 2) && moved(unauthorized, 1) && moved(unknown, 1) && moved(errors, 1)) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_TRUE(moved(ok, 2)) << metrics.body;
  EXPECT_TRUE(moved(unauthorized, 1)) << metrics.body;
  EXPECT_TRUE(moved(unknown, 1)) << metrics.body;
  EXPECT_TRUE(moved(errors, 1)) << metrics.body;
  for (const char* family :
       {"# TYPE korvanta_http_request_duration_seconds histogram",
        "# TYPE korvanta_requests_in_progress gauge", "# TYPE korvanta_db_connect_duration_seconds histogram",
        "korvanta_refused_total"}) {
    EXPECT_NE(metrics.body.find(family), std::string::npos) << family;
  }
  // Compared with zero rather than with the snapshot, since the requests above need not open a new
  // connection.
  EXPECT_GT(MetricSample(metrics.body, "korvanta_db_connect_duration_seconds_count"), 0);
}

TEST_F(ObserveTest, OperatorPathsLiveOnTheirOwnPortOnly) {
  struct Case {
    // 0 stands for the app's port, which the loop below fills in.
    int port;
    const char* path;
    Auth auth;
    int status;
  };
  const Case cases[] = {
      {metrics_port_, "/live", Auth::kNone, 200},
      {metrics_port_, "/metrics", Auth::kNone, 200},
      {metrics_port_, "/v1/fazenda", Auth::kNone, 404},
      {0, "/metrics", Auth::kNone, 401},
      {0, "/metrics", Auth::kDefault, 404},
      {0, "/live", Auth::kDefault, 404},
      {0, "/ready", Auth::kNone, 401},
  };
  // On the app's port the credentials are checked before the path: /metrics gives 401 without them
  // and 404 with them, so a caller without credentials cannot tell which paths exist.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.port == 0 ? " on the app's port" : " on the operators' port"));
    EXPECT_EQ(Get(c.port == 0 ? Port() : c.port, c.path, {}, c.auth).status, c.status);
  }
  EXPECT_EQ(Request(metrics_port_, "POST", "/metrics", "", {}, Auth::kNone).status, 405);
}

TEST_F(ObserveTest, ReadyFollowsTheDatabase) {
  PgCluster& db = PgCluster::Shared();
  EXPECT_EQ(Operators("/ready").status, 200);
  db.Stop();
  // Brings the shared cluster back however the test ends, including a failed assertion or an
  // exception. The Running() check makes it do nothing after the normal restart below.
  struct Restart {
    PgCluster& db;
    ~Restart() {
      if (!db.Running()) db.Start();
    }
  } restart{db};
  // The last probe's answer is kept for a second.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(Operators("/ready").status, 503);
  // Liveness does not depend on the database: an outage makes the server unready, not dead.
  EXPECT_EQ(Operators("/live").status, 200);
  const size_t from = server_->Stderr().size();
  EXPECT_EQ(Get(Port(), "/v1/fazenda").status, 500);
  db.Start();
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(Operators("/ready").status, 200);
  // No polling here: the pause after the restart has already given the failure line time to
  // arrive.
  const std::vector<std::string> lines = LinesSince(from, "failure");
  ASSERT_EQ(lines.size(), 1u) << server_->Stderr().substr(from);
  // Searched as one string, so the order of these fields is checked as well as their values.
  EXPECT_NE(lines[0].find("route=/v1/fazenda outcome=failure_page kind=EPgNativeException sqlstate=08001"),
            std::string::npos)
      << lines[0];
}

// The notifications reach a datagram socket the test binds, as systemd's would.
TEST(SystemdNotifyTest, ReadyWatchdogAndStopping) {
  TempDir folder;
  const std::string path = (folder.Path() / "notify").string();
  const int receiver = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(receiver, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less leaves room for the terminating zero, which copy() does not write; it comes from
  // the zeroed address.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  // Bound before the server starts, or its first notification would have no receiver.
  ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Bounds each recv to ten seconds, so a missing notification shows up as "(nothing)" instead of
  // hanging the test.
  timeval wait{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  auto receive = [receiver]() -> std::string {
    char datagram[256];
    const ssize_t size = ::recv(receiver, datagram, sizeof datagram, 0);
    return size > 0 ? std::string(datagram, static_cast<size_t>(size)) : std::string("(nothing)");
  };

  // The interval is in microseconds: 200000 is 0.2 s.
  ServerProcess server({.env = {{"NOTIFY_SOCKET", path}, {"WATCHDOG_USEC", "200000"}}});
  server.Start();
  EXPECT_EQ(receive(), "READY=1");
  // Every 0.1 s: half the interval.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(receive(), "WATCHDOG=1");
  server.Signal(SIGTERM);
  std::string last;
  // Watchdog messages sent before the signal took effect may still be queued, so they are skipped.
  // last starts empty to enter the loop, and "(nothing)" after a timeout also ends it, failing the
  // comparison below.
  while (last == "WATCHDOG=1" || last.empty())
    last = receive();
  EXPECT_EQ(last, "STOPPING=1");
  // SIGTERM must lead to an orderly end: exit code 0 within ten seconds.
  EXPECT_EQ(server.WaitExit(10s), 0);
  ::close(receiver);
}

}  // namespace
}  // namespace korvanta::test
