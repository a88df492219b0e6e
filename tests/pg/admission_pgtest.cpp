// Admission, through the real binary: which connections take the 32 places, how much and how long the
// server reads from clients that are not welcome, and the memory it may hold. Each mechanism is shown with
// small settings rather than with timings or memory figures (those are in scripts/probe).

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <regex>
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

constexpr std::string_view kTooMany =
    "Maximum number of concurrent connections exceeded.  Please try again later";

std::string AuthorizationHeader() {
  return "Authorization: " + BasicAuth(kAuthUser, kAuthPassword) + "\r\n";
}

std::string Refused(std::string_view reason) {
  return "korvanta_refused_total{reason=\"" + std::string(reason) + "\"}";
}

// Idle connections (a head that never ends) wait outside the places; only work takes them (a handler, a
// build). A whole request that finds all 32 taken waits for its turn: it is served when a place comes free
// within the queue wait, and gets the 500 text once the wait has passed.
TEST(AdmissionTest, OnlyWorkTakesThePlacesAndTheNextRequestWaitsItsTurn) {
  const int metrics_port = FreePort();
  ServerProcess server({.database = true,
                        .env = {{"KORVANTA_HEAD_TIMEOUT", "60"},
                                {"KORVANTA_QUEUE_WAIT", "2"},
                                {"KORVANTA_ACCESS_LOG", "1"},
                                {"KORVANTA_METRICS_PORT", std::to_string(metrics_port)}}});
  server.Start();
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<RawConnection>(server.Port()));
    idle.back()->Send("GET /v1/index HTTP/1.1\r\n");
  }
  EXPECT_EQ(Get(server.Port(), "/v1/index").status, 200);
  EXPECT_EQ(Get(server.Port(), "/v1/fazenda").status, 200);  // known small from now on: no line

  // 32 requests held in their handlers by a lock on the table they read (each asks for the list by a
  // target of its own, so that none shares another's build).
  PgCluster& db = PgCluster::Shared();
  std::unique_ptr<PGconn, decltype(&PQfinish)> locker(PQconnectdb(db.ConnectionString().c_str()), &PQfinish);
  ASSERT_EQ(PQstatus(locker.get()), CONNECTION_OK);
  PQclear(PQexec(locker.get(), "begin; lock table compeso_fazendas in access exclusive mode"));
  std::vector<std::thread> held;
  std::vector<int> statuses(32, 0);
  for (int i = 0; i < 32; ++i)
    held.emplace_back([&, i] {
      statuses[i] = Get(server.Port(), "/v1/fazenda?phone=" + std::to_string(i), {}, Auth::kDefault).status;
    });
  const std::string waiting =
      "select count(*) from pg_stat_activity where application_name = 'ServidorKorvanta' "
      "and wait_event_type = 'Lock'";
  for (int i = 0; i < 400 && db.Scalar(waiting) != "32"; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(db.Scalar(waiting), "32");
  EXPECT_EQ(MetricSample(metrics_port, "korvanta_requests_in_progress"), 32);

  // Nothing comes free within the queue wait: the 500 text.
  const HttpResponse refused = Get(server.Port(), "/v1/index");
  EXPECT_EQ(refused.status_line, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(refused.body, kTooMany);
  EXPECT_EQ(refused.Header("Connection"), "close");
  EXPECT_EQ(MetricSample(metrics_port, Refused("connections")), 1);

  // A place comes free while it waits: served.
  int late = 0;
  std::thread waits([&] { late = Get(server.Port(), "/v1/index").status; });
  EXPECT_TRUE(Eventually([&] { return MetricSample(metrics_port, "korvanta_requests_waiting") == 1; }));
  PQclear(PQexec(locker.get(), "commit"));
  waits.join();
  EXPECT_EQ(late, 200);
  for (std::thread& thread : held)
    thread.join();
  EXPECT_EQ(statuses, std::vector<int>(32, 200));
  EXPECT_EQ(MetricSample(metrics_port, "korvanta_requests_waiting"), 0);
  EXPECT_EQ(MetricSample(metrics_port, "korvanta_requests_in_progress"), 0);
}

// Connections still sending their request are bounded in all and per address; one beyond a bound gets the
// 500 text at once, never a silent close.
TEST(AdmissionTest, ConnectionsStillSendingAreBoundedInAllAndPerAddress) {
  const int metrics_port = FreePort();
  ServerProcess server({.env = {{"KORVANTA_MAX_PENDING", "3"},
                                {"KORVANTA_MAX_PENDING_PER_ADDRESS", "2"},
                                {"KORVANTA_METRICS_PORT", std::to_string(metrics_port)}}});
  server.Start();
  const auto answer_to = [&](RawConnection& connection) {
    return connection.ReadUntilClosed(500ms).value_or("(still open)");
  };
  const auto refused = [](const std::string& answer) {
    return answer.find(std::string("\r\n\r\n") + std::string(kTooMany)) != std::string::npos;
  };
  struct Step {
    const char* source;
    bool refused;
  };
  std::vector<std::unique_ptr<RawConnection>> open;
  const Step steps[] = {
      {"127.0.0.1", false}, {"127.0.0.1", false}, {"127.0.0.1", true},  // a third from one address
      {"127.0.0.2", false},                                             // another address: the third in all
      {"127.0.0.3", false},  // a fourth in all: room is made by dropping one from 127.0.0.1
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.source) + (step.refused ? " refused" : " waits"));
    auto connection = std::make_unique<RawConnection>(server.Port(), step.source);
    connection->Send("GET /v1/index HTTP/1.1\r\n");
    const std::string answer = answer_to(*connection);
    if (step.refused) {
      EXPECT_TRUE(refused(answer)) << answer;
    } else {
      EXPECT_EQ(answer, "(still open)");
      open.push_back(std::move(connection));
    }
  }
  // Exactly one of the two from 127.0.0.1, the address holding most, was dropped, with the refusal text.
  EXPECT_NE(refused(answer_to(*open[0])), refused(answer_to(*open[1])));
  // A connection that has sent its whole head is never dropped: with 127.0.0.2's head whole (its body still
  // to come), a flood from one more address makes room only with the connections still sending their head.
  open[2]->Send("Host: x\r\nContent-Length: 10\r\n" + AuthorizationHeader() + "\r\nabc");
  for (const char* source : {"127.0.0.4", "127.0.0.5"}) {
    auto connection = std::make_unique<RawConnection>(server.Port(), source);
    connection->Send("GET /v1/index HTTP/1.1\r\n");
    EXPECT_EQ(answer_to(*connection), "(still open)") << source;
    open.push_back(std::move(connection));
  }
  EXPECT_EQ(answer_to(*open[2]), "(still open)");
  EXPECT_TRUE(open[2]->Send("defghij"));
  EXPECT_EQ(Parse(open[2]->ReadUntilClosed(10s).value_or("")).status, 200);
  // A connection that has sent its request leaves the count.
  open.back()->Send("Host: x\r\n" + AuthorizationHeader() + "\r\n");
  EXPECT_EQ(Parse(open.back()->ReadUntilClosed(10s).value_or("")).status, 200);
  EXPECT_EQ(MetricSample(metrics_port, Refused("address")), 1);
  EXPECT_EQ(MetricSample(metrics_port, Refused("pending")), 3);
}

// A request with wrong or missing credentials may send at most 1 MiB of body: beyond that it gets the
// authentication stage's answer at once, without being read on and instead of a 100 Continue. Up to that
// the stages keep their order (a broken JSON body is refused first).
TEST(AdmissionTest, WithoutCredentialsABodyStopsAt1MiB) {
  ServerProcess server;
  server.Start();
  const std::string two_mib = std::to_string(2 << 20);
  const std::string one_mib = std::to_string(1 << 20);
  struct Case {
    const char* name;
    std::string head;    // after the request line
    std::string body;    // sent after the head only when the head was not answered at once
    bool chunked_flood;  // send 2 MiB of chunks instead
    std::string status_line;
    std::string text;  // the answer's body, or its first part
  };
  const Case cases[] = {
      {"declared 2 MiB, no credentials", "Content-Length: " + two_mib + "\r\n", "", false,
       "HTTP/1.1 401 Unauthorized", "Authorization not found"},
      {"declared 2 MiB, a wrong password",
       "Content-Length: " + two_mib + "\r\nAuthorization: " + BasicAuth(kAuthUser, "errada") + "\r\n", "",
       false, "HTTP/1.1 401 Unauthorized", "Unauthorized"},
      {"declared 2 MiB, a bearer token", "Content-Length: " + two_mib + "\r\nAuthorization: Bearer x\r\n", "",
       false, "HTTP/1.1 401 Unauthorized", "Invalid authorization type"},
      {"declared 2 MiB, credentials without a colon",
       "Content-Length: " + two_mib + "\r\nAuthorization: Basic YXBw\r\n", "", false,
       "HTTP/1.1 500 Internal Server Error", "List index out of bounds (1)"},
      {"declared 2 MiB asking to continue", "Content-Length: " + two_mib + "\r\nExpect: 100-continue\r\n", "",
       false, "HTTP/1.1 401 Unauthorized", "Authorization not found"},
      {"declared 2 GiB, beyond the body limit too", "Content-Length: 2147483648\r\n", "", false,
       "HTTP/1.1 401 Unauthorized", "Authorization not found"},
      {"2 MiB in chunks", "Transfer-Encoding: chunked\r\n", "", true, "HTTP/1.1 401 Unauthorized",
       "Authorization not found"},
      {"1 MiB of broken JSON", "Content-Type: application/json\r\nContent-Length: " + one_mib + "\r\n",
       "{" + std::string((1 << 20) - 1, 'x'), false, "HTTP/1.1 400 Bad Request", "Invalid JSON"},
      {"1 MiB of text", "Content-Type: text/plain\r\nContent-Length: " + one_mib + "\r\n",
       std::string(1 << 20, 'x'), false, "HTTP/1.1 401 Unauthorized", "Authorization not found"},
      {"declared 2 MiB with credentials asking to continue",
       "Content-Length: " + two_mib + "\r\nExpect: 100-continue\r\n" + AuthorizationHeader(), "", false,
       "HTTP/1.1 100 Continue", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(server.Port());
    connection.Send("POST /v1/index HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n");
    if (c.chunked_flood) {
      const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
      for (int i = 0; i < 32 && connection.Send(chunk); ++i) {
      }
    } else if (!c.body.empty()) {
      connection.Send(c.body);
    }
    // Answered without the rest: the answer arrives although the body never does.
    ASSERT_TRUE(connection.ReadUntil("\r\n\r\n", 10s)) << connection.Received();
    const std::string& answer = connection.Received();
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status_line) << answer;
    if (!c.text.empty()) {
      EXPECT_TRUE(connection.ReadUntil(c.text, 10s)) << answer;
    }
  }
}

// After an answer the server reads only a little more of what a client still sends, then closes: a client
// that keeps sending at full speed runs into a closed connection.
TEST(AdmissionTest, AfterAnAnswerTheServerReadsLittleMore) {
  ServerProcess server({.env = {{"KORVANTA_BODY_LIMIT", "2048"}}});
  server.Start();
  struct Case {
    const char* name;
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"401 to a large body without credentials", "Content-Length: 104857600\r\n", 401},
      {"413 to a body over the limit", "Content-Length: 104857600\r\n" + AuthorizationHeader(), 413},
      {"400 to a malformed head", "Content-Length: x\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(server.Port());
    connection.Send("POST /v1/index HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n");
    ASSERT_TRUE(connection.ReadUntil("\r\n\r\n", 10s)) << connection.Received();
    EXPECT_EQ(Parse(connection.Received() + "").status, c.status);
    // Loopback's socket buffers take a few MiB; without the bound the server went on reading hundreds.
    const std::uint64_t sent = connection.Flood(std::uint64_t{1} << 30, 15s);
    EXPECT_LT(sent, std::uint64_t{32} << 20) << "sent after the answer";
  }

  // A client that writes its whole body before it reads (as OkHttp does) reads the answer the server gave
  // from the head: a body of a declared length up to the limit and 8 MiB more is read to its end.
  const std::string body(4 << 20, 'x');
  const Case whole_bodies[] = {
      {"401 to a 4 MB body with a wrong pair",
       "Content-Length: " + std::to_string(body.size()) + "\r\nAuthorization: " + BasicAuth("x", "y") +
           "\r\n",
       401},
      {"413 to a 4 MB body over the limit",
       "Content-Length: " + std::to_string(body.size()) + "\r\n" + AuthorizationHeader(), 413},
  };
  for (const Case& c : whole_bodies) {
    SCOPED_TRACE(c.name);
    RawConnection connection(server.Port());
    EXPECT_TRUE(connection.Send("POST /v1/index HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n" + body));
    EXPECT_EQ(Parse(connection.ReadUntilClosed(20s).value_or("")).status, c.status);
  }
}

// Bodies being read, answers being built and answers waiting for their readers count against the memory
// budget; a request that would go beyond it gets the 500 text, whatever the places. A list is written as its
// rows arrive: compressed, it costs about its compressed size, so one larger than the budget is still served.
// About 20 MB of goods as JSON (1 MB with gzip): more than loopback's socket buffers take from an answer
// nobody reads.
void LoadManyGoods(PgCluster& db) {
  db.ResetTables();
  db.Execute(
      "insert into arqest (codproid, nompro, unipro, codgru, nomgru, codsub, dessub, nommar, tipitem) "
      "select i, repeat('Produto ', 11) || i, 'KG', 1, 'Insumos agricolas', 2, 'Defensivos', 'Marca', 'P' "
      "from generate_series(1, 60000) as i");
}

// An answer goes out as its reader takes it: a reader far slower than the network but above the minimum
// rate is served on, and one that stops reading is cut, its access line saying what it got of what it had.
TEST(AdmissionTest, AnAnswerIsCutOnlyWhenItsReaderFallsBelowTheRate) {
  PgCluster& db = PgCluster::Shared();
  LoadManyGoods(db);
  ServerProcess server({.database = true,
                        .env = {{"KORVANTA_BODY_TIMEOUT", "2"},
                                {"KORVANTA_BODY_MIN_RATE", "1000"},
                                {"KORVANTA_ACCESS_LOG", "1"}}});
  server.Start();
  const std::string request = "GET /v1/mercadoria HTTP/1.1\r\nHost: x\r\n" + AuthorizationHeader() + "\r\n";

  RawConnection stopped(server.Port());
  stopped.Send(request);
  // About 50 KB/s for 8 s, taking 5 KB every 100 ms: the connection stays open throughout.
  RawConnection slow(server.Port());
  slow.Send(request);
  std::uint64_t taken = 0;
  bool closed = false;
  for (int i = 0; i < 80 && !closed; ++i) {
    char piece[5000];
    const ssize_t got = ::recv(slow.Fd(), piece, sizeof piece, 0);
    closed = got <= 0;
    if (got > 0) taken += static_cast<std::uint64_t>(got);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(closed) << "after " << taken << " bytes";

  EXPECT_TRUE(stopped.ReadUntilClosed(20s).has_value());
  const std::string lines = server.Stderr();
  const std::regex cut(R"(path=/v1/mercadoria status=200 outcome=cut bytes=(\d+) had=(\d+))");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(lines, found, cut)) << lines;
  EXPECT_LT(std::stoull(found[1]), std::stoull(found[2]));
  db.ResetTables();
}

// An answer has ended when its reader has taken its last byte, not when the kernel has taken it: its access
// line comes only then, with what the reader took. Whether the answer waits for its reader in memory or on
// disk, the bytes are the same.
TEST(AdmissionTest, AnAnswerEndsWhenItsReaderHasTakenIt) {
  PgCluster& db = PgCluster::Shared();
  LoadManyGoods(db);
  // Compressed, the whole answer fits in the kernel's socket buffers at once.
  const std::string request =
      "GET /v1/mercadoria HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n" + AuthorizationHeader() + "\r\n";
  std::string bodies[2];
  int side = 0;
  for (const char* spool_max : {"0", "1073741824"}) {
    SCOPED_TRACE(std::string("KORVANTA_SPOOL_MAX=") + spool_max);
    ServerProcess server({.database = true,
                          .env = {{"KORVANTA_ACCESS_LOG", "1"},
                                  {"KORVANTA_SPOOL_MAX", spool_max},
                                  {"KORVANTA_SPOOL_ABOVE", "1024"}}});
    server.Start();
    RawConnection reader(server.Port());
    reader.Send(request);
    ASSERT_TRUE(reader.ReadUntil("HTTP/1.1 200 OK", 20s));
    // The kernel has taken the whole answer, its reader almost nothing: the answer has not ended.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(server.Stderr().find("path=/v1/mercadoria"), std::string::npos) << server.Stderr();
    const std::optional<std::string> whole = reader.ReadUntilClosed(30s);
    ASSERT_TRUE(whole.has_value());
    const std::regex line(R"(path=/v1/mercadoria status=200 bytes=(\d+) duration=)");
    std::string lines;  // what `found` points into
    std::smatch found;
    ASSERT_TRUE(Eventually([&] {
      lines = server.Stderr();
      return std::regex_search(lines, found, line);
    })) << server.Stderr();
    EXPECT_EQ(std::stoull(found[1]), whole->size());
    bodies[side++] = Parse(*whole).body;
  }
  EXPECT_GT(Gunzip(bodies[0]).size(), std::size_t{16} << 20);
  EXPECT_EQ(bodies[0], bodies[1]);
  db.ResetTables();
}

// A large answer that finds no room on disk to wait for its reader is refused with the 500 text, never
// sent cut short; the small answers beside it go on.
TEST(AdmissionTest, AnAnswerWithoutRoomOnDiskIsRefusedNeverCut) {
  PgCluster& db = PgCluster::Shared();
  LoadManyGoods(db);
  const int metrics_port = FreePort();
  ServerProcess server({.database = true,
                        .env = {{"KORVANTA_SPOOL_MAX", std::to_string(1 << 20)},
                                {"KORVANTA_METRICS_PORT", std::to_string(metrics_port)}}});
  server.Start();
  const HttpResponse refused = Get(server.Port(), "/v1/mercadoria");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, kTooMany);
  EXPECT_EQ(MetricSample(metrics_port, Refused("disk")), 1);
  EXPECT_EQ(Get(server.Port(), "/v1/index").status, 200);
  // A folder the server cannot write to is no room either.
  ServerProcess nowhere({.database = true, .env = {{"KORVANTA_SPOOL_DIR", "/nonexistent/spool"}}});
  nowhere.Start();
  EXPECT_EQ(Get(nowhere.Port(), "/v1/mercadoria").body, kTooMany);
  db.ResetTables();
}

// At a stop, an answer still being written is cut once the drain has passed, whatever it is: here a list
// known to be small, which skipped the line, whose reader takes nothing.
TEST(AdmissionTest, AtAStopAnAnswerStillBeingWrittenIsCutAfterTheDrain) {
  PgCluster& db = PgCluster::Shared();
  db.ResetTables();
  ServerProcess server(
      {.database = true, .env = {{"KORVANTA_STOP_DRAIN", "1"}, {"KORVANTA_ACCESS_LOG", "1"}}});
  server.Start();
  EXPECT_EQ(Get(server.Port(), "/v1/mercadoria").status, 200);  // empty: known small from now on
  LoadManyGoods(db);
  RawConnection reader(server.Port());
  reader.Send("GET /v1/mercadoria HTTP/1.1\r\nHost: x\r\n" + AuthorizationHeader() + "\r\n");
  ASSERT_TRUE(reader.ReadUntil("HTTP/1.1 200 OK", 20s));
  server.Signal(SIGTERM);
  // Without the cut it would end only at the stall timeout (30 s) after its reader stopped.
  EXPECT_EQ(server.WaitExit(10s), 0);
  EXPECT_NE(server.Stderr().find("path=/v1/mercadoria status=200 outcome=stopped"), std::string::npos)
      << server.Stderr();
  db.ResetTables();
}

TEST(AdmissionTest, TheMemoryBudgetRefusesWhatWouldGoBeyond) {
  PgCluster& db = PgCluster::Shared();
  LoadManyGoods(db);
  const int metrics_port = FreePort();
  ServerProcess server({.database = true,
                        // Answers wait for their readers in memory here, not on disk.
                        .env = {{"KORVANTA_MEMORY_BUDGET", std::to_string(32 << 20)},
                                {"KORVANTA_SPOOL_MAX", "0"},
                                {"KORVANTA_MEMORY_WAIT", "1"},
                                {"KORVANTA_BODY_LIMIT", std::to_string(64 << 20)},
                                {"KORVANTA_METRICS_PORT", std::to_string(metrics_port)}}});
  server.Start();

  // A body that would not fit is refused from its head.
  RawConnection large(server.Port());
  large.Send("POST /v1/index HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: " +
             std::to_string(40 << 20) + "\r\n" + AuthorizationHeader() + "\r\n");
  ASSERT_TRUE(large.ReadUntil(kTooMany, 10s)) << large.Received();

  // An answer its reader does not take holds its part of the budget until the connection goes: the same
  // list for another client no longer fits beside it (it waits a second for memory, then is refused),
  // unless compressed.
  auto reader = std::make_unique<RawConnection>(server.Port());
  reader->Send("GET /v1/mercadoria HTTP/1.1\r\nHost: x\r\n" + AuthorizationHeader() + "\r\n");
  ASSERT_TRUE(reader->ReadUntil("HTTP/1.1 200 OK", 20s)) << reader->Received().substr(0, 200);
  const HttpResponse refused = Get(server.Port(), "/v1/mercadoria");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, kTooMany);
  const HttpResponse compressed = Get(server.Port(), "/v1/mercadoria", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(compressed.status, 200);
  EXPECT_EQ(compressed.Header("Content-Encoding"), "gzip");
  EXPECT_GT(Gunzip(compressed.body).size(), std::size_t{16} << 20);
  EXPECT_EQ(Get(server.Port(), "/v1/index").status, 200);  // a small request still fits
  reader.reset();
  HttpResponse served;
  for (int i = 0; i < 100; ++i) {
    served = Get(server.Port(), "/v1/mercadoria");
    if (served.status == 200) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, Gunzip(compressed.body));
  EXPECT_EQ(MetricSample(metrics_port, Refused("memory")), 2);
  db.ResetTables();
}

// A list whose JSON text is larger than the whole memory budget: refused plain, since an uncompressed answer
// is held whole, and served compressed, since it is compressed as its rows arrive.
TEST(AdmissionTest, AListLargerThanTheBudgetIsServedCompressed) {
  PgCluster& db = PgCluster::Shared();
  LoadManyGoods(db);
  constexpr std::size_t kBudget = 8 << 20;
  ServerProcess server({.database = true, .env = {{"KORVANTA_MEMORY_BUDGET", std::to_string(kBudget)}}});
  server.Start();
  const HttpResponse plain = Get(server.Port(), "/v1/mercadoria");
  EXPECT_EQ(plain.status, 500);
  EXPECT_EQ(plain.body, kTooMany);
  for (const std::string encoding : {"gzip", "deflate"}) {
    SCOPED_TRACE(encoding);
    const HttpResponse compressed = Get(server.Port(), "/v1/mercadoria", {{"Accept-Encoding", encoding}});
    ASSERT_EQ(compressed.status, 200);
    EXPECT_EQ(compressed.Header("Content-Encoding"), encoding);
    const std::string text = encoding == "gzip" ? Gunzip(compressed.body) : Inflate(compressed.body);
    EXPECT_GT(text.size(), 2 * kBudget);
    EXPECT_EQ(text.substr(0, 2), "[{");
    EXPECT_EQ(text.substr(text.size() - 2), "}]");
  }
  db.ResetTables();
}

// Fields of a chunked body's trailer never become headers: credentials sent only there are not found.
TEST(AdmissionTest, TrailerFieldsAreNotHeaders) {
  ServerProcess server;
  server.Start();
  struct Case {
    const char* name;
    std::string headers;
    int status;
  };
  const Case cases[] = {
      {"credentials in the trailer only", "", 401},
      {"credentials in the head, others in the trailer", AuthorizationHeader(), 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string request = "POST /v1/index HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n" +
                                c.headers + "Transfer-Encoding: chunked\r\nTrailer: Authorization\r\n\r\n" +
                                "3\r\nabc\r\n0\r\nAuthorization: " + BasicAuth(kAuthUser, kAuthPassword) +
                                "x\r\n\r\n";
    const HttpResponse answer = Parse(SendRaw(server.Port(), request));
    EXPECT_EQ(answer.status, c.status) << answer.raw;
  }
  const HttpResponse only_trailer =
      Parse(SendRaw(server.Port(),
                    "POST /v1/index HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "0\r\nAuthorization: " +
                        BasicAuth(kAuthUser, kAuthPassword) + "\r\n\r\n"));
  EXPECT_EQ(only_trailer.body, "Authorization not found");
}

TEST(AdmissionTest, SlowClientsAreClosedAtTheirDeadline) {
  ServerProcess server({.env = {{"KORVANTA_HEAD_TIMEOUT", "1"}, {"KORVANTA_BODY_TIMEOUT", "1"}}});
  server.Start();
  RawConnection slow_head(server.Port());
  slow_head.Send("GET /v1/index HTTP/1.1\r\nHost: x\r\n");
  RawConnection stalled_body(server.Port());
  stalled_body.Send(
      "POST /v1/index HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n" +
      AuthorizationHeader() + "\r\n0123456789");
  // Closed without an answer, long before the test's own deadline.
  EXPECT_EQ(slow_head.ReadUntilClosed(30s), std::optional<std::string>(""));
  EXPECT_EQ(stalled_body.ReadUntilClosed(30s), std::optional<std::string>(""));
  EXPECT_EQ(Get(server.Port(), "/v1/index").status, 200);
}

TEST(AdmissionTest, BodiesOverTheLimitGet413) {
  ServerProcess server({.env = {{"KORVANTA_BODY_LIMIT", "2048"}}});
  server.Start();
  const HttpResponse small = Post(server.Port(), "/v1/index", std::string(2048, 'a'), "text/plain");
  EXPECT_EQ(small.status, 405);
  const HttpResponse large = Post(server.Port(), "/v1/index", std::string(4096, 'a'), "text/plain");
  EXPECT_EQ(large.status_line, "HTTP/1.1 413 Request Entity Too Large");
  // Declared too large: answered from the head alone, the body is never read.
  RawConnection connection(server.Port());
  connection.Send("POST /v1/index HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n" +
                  AuthorizationHeader() + "\r\n");
  const std::optional<std::string> answer = connection.ReadUntilClosed(10s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(Parse(*answer).status, 413);
}

// A request sent whole from `source`, and the answer read to the end.
HttpResponse AskFrom(int port, std::string_view source, const std::string& request) {
  RawConnection connection(port, source);
  connection.Send(request);
  return Parse(connection.ReadUntilClosed(20s).value_or(""));
}

std::string GetRequest(std::string_view path, std::string_view authorization) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + std::string(authorization) +
         "\r\n\r\n";
}

// Behind a trusted proxy every rule per address keys on the client the proxy states (its PROXY header or
// its X-Forwarded-For), and the access line names it; from any other peer those headers say nothing.
TEST(AdmissionTest, ATrustedProxyNamesTheClient) {
  ServerProcess server({.env = {{"KORVANTA_TRUSTED_PROXIES", "127.0.0.1"},
                                {"KORVANTA_MAX_PENDING_PER_ADDRESS", "2"},
                                {"KORVANTA_HEAD_TIMEOUT", "60"},
                                {"KORVANTA_ACCESS_LOG", "1"},
                                {"KORVANTA_FAILURE_LOG", "1"}}});
  server.Start();
  const std::string auth = BasicAuth(kAuthUser, kAuthPassword);
  const auto proxied = [](std::string_view client) {
    return "PROXY TCP4 " + std::string(client) + " 127.0.0.1 40000 8160\r\n";
  };
  // Connections still sending, through the proxy: two from one client wait, its third is refused, another
  // client's is not; the proxy's own address is under no bound of its own.
  std::vector<std::unique_ptr<RawConnection>> open;
  struct Step {
    std::string first_bytes;
    bool refused;
  };
  const Step steps[] = {
      {proxied("198.51.100.1"), false},
      {proxied("198.51.100.1"), false},
      {proxied("198.51.100.1"), true},
      {proxied("198.51.100.2"), false},
      {"", false},
      {"", false},
      {"", false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.first_bytes.empty() ? "plain" : step.first_bytes);
    auto connection = std::make_unique<RawConnection>(server.Port(), "127.0.0.1");
    connection->Send(step.first_bytes + "GET /v1/index HTTP/1.1\r\n");
    const std::string answer = connection->ReadUntilClosed(500ms).value_or("(still open)");
    if (step.refused) {
      EXPECT_NE(answer.find(kTooMany), std::string::npos) << answer;
    } else {
      EXPECT_EQ(answer, "(still open)");
    }
    open.push_back(std::move(connection));
  }
  open.clear();

  // Whole requests: the client of a version 2 header, of X-Forwarded-For (its last untrusted hop), of both.
  std::string v2("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c\xcb\x00\x71\x05\x7f\x00\x00\x01\x9c\x40\x1f\xe0", 28);
  EXPECT_EQ(AskFrom(server.Port(), "127.0.0.1", v2 + GetRequest("/v1/index?a=v2", auth)).status, 200);
  EXPECT_EQ(AskFrom(server.Port(), "127.0.0.1",
                    "GET /v1/index?a=xff HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 192.0.2.66, 203.0.113.7\r\n"
                    "Authorization: " +
                        auth + "\r\n\r\n")
                .status,
            200);
  EXPECT_EQ(AskFrom(server.Port(), "127.0.0.1",
                    proxied("127.0.0.1") +
                        "GET /v1/index?a=both HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 203.0.113.8\r\n"
                        "Authorization: " +
                        auth + "\r\n\r\n")
                .status,
            200);
  // A dual-stack proxy's version 1 header names an IPv4 client in IPv6.
  EXPECT_EQ(AskFrom(server.Port(), "127.0.0.1",
                    "PROXY TCP6 ::ffff:198.51.100.41 ::ffff:127.0.0.1 5000 8160\r\n" +
                        GetRequest("/v1/index?a=v1-mapped", auth))
                .status,
            200);
  // A failure line names the client too (this server has no database: every list fails).
  EXPECT_EQ(
      AskFrom(server.Port(), "127.0.0.1", proxied("203.0.113.11") + GetRequest("/v1/fazenda", auth)).status,
      500);
  // From a peer that is no trusted proxy: a PROXY header is a malformed request, X-Forwarded-For is ignored.
  EXPECT_EQ(
      AskFrom(server.Port(), "127.0.0.2", proxied("203.0.113.9") + GetRequest("/v1/index", auth)).status,
      400);
  EXPECT_EQ(AskFrom(server.Port(), "127.0.0.2",
                    "GET /v1/index?a=ignored HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 203.0.113.10\r\n"
                    "Authorization: " +
                        auth + "\r\n\r\n")
                .status,
            200);
  // A trusted proxy's malformed header is a malformed request too.
  EXPECT_EQ(AskFrom(server.Port(), "127.0.0.1", "PROXY TCP4 phone 127.0.0.1 1 2\r\n" + GetRequest("/", auth))
                .status,
            400);
  std::string lines;
  ASSERT_TRUE(Eventually([&] {
    lines = server.Stderr();
    return lines.find("203.0.113.8") != std::string::npos && lines.find("a=ignored") == std::string::npos &&
           std::regex_search(lines,
                             std::regex(R"(peer=127\.0\.0\.2:\d+ method=GET path=/v1/index status=200)"));
  })) << lines;
  for (const char* client : {"203.0.113.5", "203.0.113.7", "203.0.113.8", "198.51.100.41"}) {
    EXPECT_TRUE(std::regex_search(lines, std::regex(R"(peer=127\.0\.0\.1:\d+ client=)" + std::string(client) +
                                                    " method=GET path=/v1/index "
                                                    "status=200")))
        << client << "\n"
        << lines;
  }
  EXPECT_EQ(lines.find("203.0.113.10"), std::string::npos) << lines;
  EXPECT_TRUE(
      std::regex_search(lines, std::regex(R"(failure method=GET route=/v1/fazenda client=203\.0\.113\.11 )")))
      << lines;
}

// One client address holds at most its share of the memory in bodies being read, counted as their bytes
// arrive: a body beyond it waits, unread, for the address's earlier bodies, and gets the 500 text only once
// it waited the queue wait; a body declared larger than the share is refused at once. Other addresses, and
// requests without a body from the same address (whatever its phones are reading), are not held back.
TEST(AdmissionTest, AnAddressHoldsAtMostItsShareOfTheMemoryInBodies) {
  PgCluster& db = PgCluster::Shared();
  LoadManyGoods(db);
  const int metrics_port = FreePort();
  ServerProcess server({.database = true,
                        .env = {{"KORVANTA_MEMORY_SHARE", std::to_string(1 << 20)},
                                {"KORVANTA_QUEUE_WAIT", "2"},
                                {"KORVANTA_METRICS_PORT", std::to_string(metrics_port)}}});
  server.Start();
  const auto post_head = [](std::size_t length) {
    return "POST /v1/index HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(length) + "\r\n" + AuthorizationHeader() + "\r\n";
  };
  const std::string auth = BasicAuth(kAuthUser, kAuthPassword);

  // A body declared larger than the share could never fit.
  EXPECT_EQ(AskFrom(server.Port(), "127.0.0.2", post_head(2 << 20)).body, kTooMany);

  // 1,000,000 bytes of a photo have been sent from 127.0.0.2: a second photo from there, sent whole, waits
  // (the two cannot be held at once).
  RawConnection photo(server.Port(), "127.0.0.2");
  photo.Send(post_head(1048000) + std::string(1000000, 'a'));
  RawConnection second(server.Port(), "127.0.0.2");
  second.Send(post_head(1000000) + std::string(1000000, 'b'));
  EXPECT_EQ(second.ReadUntilClosed(500ms), std::nullopt);
  // Another address is read; so is a request without a body from 127.0.0.2.
  EXPECT_EQ(AskFrom(server.Port(), "127.0.0.3", post_head(200000) + std::string(200000, 'b')).status, 405);
  EXPECT_EQ(AskFrom(server.Port(), "127.0.0.2", GetRequest("/v1/index", auth)).status, 200);
  // The photo ends: the second body goes on, and both are answered.
  photo.Send(std::string(48000, 'a'));
  EXPECT_EQ(Parse(photo.ReadUntilClosed(20s).value_or("")).status, 405);
  EXPECT_EQ(Parse(second.ReadUntilClosed(20s).value_or("")).status, 405);

  // A photo that stops halfway holds the share: a body behind it is refused once it waited the queue wait.
  RawConnection stalled(server.Port(), "127.0.0.2");
  stalled.Send(post_head(1048000) + std::string(1000000, 'a'));
  RawConnection behind(server.Port(), "127.0.0.2");
  behind.Send(post_head(1000000) + std::string(1000000, 'b'));
  EXPECT_TRUE(behind.ReadUntil(kTooMany, 10s)) << behind.Received();
  EXPECT_GE(MetricSample(metrics_port, Refused("share")), 2);

  // A list of more than 16 MB that its reader at 127.0.0.4 does not take: that address's next requests,
  // with or without a small body, are served.
  RawConnection reader(server.Port(), "127.0.0.4");
  reader.Send(GetRequest("/v1/mercadoria", auth));
  ASSERT_TRUE(reader.ReadUntil("HTTP/1.1 200 OK", 20s)) << reader.Received().substr(0, 200);
  EXPECT_EQ(AskFrom(server.Port(), "127.0.0.4", GetRequest("/v1/index", auth)).status, 200);
  EXPECT_EQ(AskFrom(server.Port(), "127.0.0.4", post_head(10) + "0123456789").status, 405);
  db.ResetTables();
}

// A sign-in takes a guessing token when it is let in and gives it back unless it is refused for a wrong
// password: also when it gets no verdict at all (here its body would pass its address's share).
TEST(AdmissionTest, ASignInWithoutAVerdictGivesItsGuessBack) {
  PgCluster& db = PgCluster::Shared();
  db.ResetTables();
  db.LoadSample(kPasswordOffset);
  ServerProcess server({.database = true,
                        .env = {{"KORVANTA_GUESS_BURST", "2"},
                                {"KORVANTA_GUESS_PER_MINUTE", "1"},
                                {"KORVANTA_MEMORY_SHARE", "1024"}}});
  server.Start();
  const auto sign_in = [&](const std::string& body) {
    return AskFrom(server.Port(), "127.0.0.7",
                   "POST /v1/acesso/efetuarlogin HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                   "Content-Length: " +
                       std::to_string(body.size()) + "\r\n" + AuthorizationHeader() + "\r\n" + body);
  };
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(sign_in(std::string(4096, ' ')).body, kTooMany);  // past the share
  EXPECT_EQ(sign_in(R"({"codusu":1,"senha":"1234"})").body, R"({"result":"SUCESSO"})");
  db.ResetTables();
}

// Wrong Basic pairs and refused sign-ins are limited per client address (an IPv6 client: its /64): past the
// limit the address's requests (of that kind) are refused without being looked at; others are served. What
// was guessed is summed up in failure lines, which the shipped fail2ban filter reads.
TEST(AdmissionTest, GuessesAreLimitedPerAddress) {
  PgCluster& db = PgCluster::Shared();
  db.ResetTables();
  db.LoadSample(kPasswordOffset);
  const int metrics_port = FreePort();
  ServerProcess server({.database = true,
                        .env = {{"KORVANTA_GUESS_BURST", "3"},
                                {"KORVANTA_GUESS_PER_MINUTE", "1"},
                                {"KORVANTA_GUESS_REPORT", "1"},
                                {"KORVANTA_TRUSTED_PROXIES", "127.0.0.1"},
                                {"KORVANTA_FAILURE_LOG", "1"},
                                {"KORVANTA_METRICS_PORT", std::to_string(metrics_port)}}});
  server.Start();
  const std::string right = BasicAuth(kAuthUser, kAuthPassword);
  const std::string wrong = BasicAuth(kAuthUser, "guess");
  const auto sign_in = [&](std::string_view source, std::string_view path, std::string_view body) {
    return AskFrom(server.Port(), source,
                   "POST " + std::string(path) +
                       " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nAuthorization: " + right + "\r\n\r\n" +
                       std::string(body));
  };
  struct Step {
    const char* source;
    std::string request;
    int status;
    std::string_view body;  // empty: any
  };
  // An IPv6 client behind the proxy, moving from address to address inside its /64, is one client.
  const auto from_ipv6 = [](const char* client, const std::string& authorization) {
    return "GET /v1/fazenda HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: " + std::string(client) +
           "\r\nAuthorization: " + authorization + "\r\n\r\n";
  };
  const Step pair_steps[] = {
      {"127.0.0.2", GetRequest("/v1/fazenda", wrong), 401, "Unauthorized"},
      {"127.0.0.2", GetRequest("/v1/fazenda", wrong), 401, "Unauthorized"},
      {"127.0.0.2", GetRequest("/v1/fazenda", wrong), 401, "Unauthorized"},
      {"127.0.0.2", GetRequest("/v1/fazenda", wrong), 500, kTooMany},
      {"127.0.0.2", GetRequest("/v1/fazenda", right), 500, kTooMany},  // not even looked at
      {"127.0.0.3", GetRequest("/v1/fazenda", right), 200, ""},        // another address
      {"127.0.0.1", from_ipv6("2001:db8:1:2::a", wrong), 401, "Unauthorized"},
      {"127.0.0.1", from_ipv6("2001:db8:1:2::b", wrong), 401, "Unauthorized"},
      {"127.0.0.1", from_ipv6("2001:db8:1:2:ffff::c", wrong), 401, "Unauthorized"},
      {"127.0.0.1", from_ipv6("2001:db8:1:2::d", wrong), 500, kTooMany},
      {"127.0.0.1", from_ipv6("2001:db8:1:3::a", right), 200, ""},  // the next /64
  };
  for (const Step& step : pair_steps) {
    const HttpResponse answer = AskFrom(server.Port(), step.source, step.request);
    EXPECT_EQ(answer.status, step.status) << step.request << "\n" << answer.raw;
    if (!step.body.empty()) {
      EXPECT_EQ(answer.body, step.body);
    }
  }
  // Missing credentials are no guess.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(AskFrom(server.Port(), "127.0.0.3", "GET /v1/fazenda HTTP/1.1\r\nHost: x\r\n\r\n").body,
              "Authorization not found");

  constexpr std::string_view kLogin = "/v1/acesso/efetuarlogin";
  constexpr std::string_view kNegado = R"({"result":"ACESSO_NEGADO"})";
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(sign_in("127.0.0.4", kLogin, R"({"codusu":1,"senha":"0000"})").body, kNegado);
  EXPECT_EQ(sign_in("127.0.0.4", kLogin, R"({"codusu":1,"senha":"1234"})").body, kTooMany);
  EXPECT_EQ(AskFrom(server.Port(), "127.0.0.4", GetRequest("/v1/fazenda", right)).status,
            200);  // only sign-ins
  EXPECT_EQ(sign_in("127.0.0.5", kLogin, R"({"codusu":1,"senha":"1234"})").body, R"({"result":"SUCESSO"})");
  // A user without the mobile right is no guess: no password can change that answer.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(sign_in("127.0.0.6", "/v1/acesso/loginacessomobile", R"({"imei":"A","codusu":999})").body,
              R"({"result":"ACESSO_NEGADO_002"})");
  }

  const auto guesses = [&](const char* kind, const char* outcome) {
    return MetricSample(metrics_port, "korvanta_guesses_total{kind=\"" + std::string(kind) + "\",outcome=\"" +
                                          outcome + "\"}");
  };
  EXPECT_EQ(guesses("credentials", "failed"), 6);
  EXPECT_EQ(guesses("credentials", "refused"), 3);
  EXPECT_EQ(guesses("sign_in", "failed"), 3);
  EXPECT_EQ(guesses("sign_in", "refused"), 1);
  EXPECT_EQ(MetricSample(metrics_port, Refused("guessing")), 4);

  // The lines, summed over however many intervals the steps spanned.
  const std::regex line(
      R"(guessing client=(\S+) kind=(\S+) route=(\S+) failed=(\d+) refused=(\d+) seconds=\d+)");
  std::map<std::string, std::pair<int, int>> summed;
  std::string lines;
  ASSERT_TRUE(Eventually([&] {
    lines = server.Stderr();
    summed.clear();
    for (std::sregex_iterator found(lines.begin(), lines.end(), line), end; found != end; ++found) {
      auto& [failed, refused] = summed[(*found)[1].str() + " " + (*found)[2].str() + " " + (*found)[3].str()];
      failed += std::stoi((*found)[4]);
      refused += std::stoi((*found)[5]);
    }
    return summed.size() == 3 && summed["127.0.0.4 sign_in /v1/acesso/efetuarlogin"].second == 1 &&
           summed["127.0.0.2 credentials /v1/fazenda"].second == 2 &&
           summed["2001:db8:1:2::/64 credentials /v1/fazenda"].second == 1;
  })) << lines;
  EXPECT_EQ(summed["127.0.0.2 credentials /v1/fazenda"].first, 3);
  EXPECT_EQ(summed["127.0.0.4 sign_in /v1/acesso/efetuarlogin"].first, 3);
  EXPECT_EQ(summed["2001:db8:1:2::/64 credentials /v1/fazenda"].first, 3);
  EXPECT_EQ(lines.find("0000"), std::string::npos);  // never a password

  // The fail2ban filter the package ships finds, in these lines, the three clients that went past the limit,
  // the IPv6 one as its network.
  TempDir folder;
  WriteFile(folder.Path() / "lines", lines);
  SpawnRequest fail2ban;
  fail2ban.argv = {"fail2ban-regex", "-o", "ip", (folder.Path() / "lines").string(),
                   KORVANTA_FAIL2BAN_FILTER};
  const std::string found_addresses = RunChecked(fail2ban);
  std::vector<std::string> addresses;
  const std::regex word(R"(\S+)");
  for (std::sregex_iterator found(found_addresses.begin(), found_addresses.end(), word), end; found != end;
       ++found)
    addresses.push_back(found->str());
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  EXPECT_EQ(addresses, (std::vector<std::string>{"127.0.0.2", "127.0.0.4", "2001:db8:1:2::/64"}))
      << found_addresses;
  db.ResetTables();
}

}  // namespace
}  // namespace korvanta::test
