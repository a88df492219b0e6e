// Occurrence uploads against the real server and a throwaway PostgreSQL cluster:
//  1. a batch of 10,000 occurrences through POST /v1/ocorrencia/sincronizar, against PostgreSQL's own COPY
//     of the same rows into the same table, measured alternately in the same run;
//  2. a photo of 10 MB through POST /v1/ocorrenciaimagens/registrar and back through the listing: time and
//     the server's peak memory (VmHWM), each request on a freshly started server.
// Build it in a Release folder and run it from there: build/bench/ocorrencia_pgbench [repetitions]

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/Base64.h"
#include "common/Json.h"
#include "support/HttpClient.h"
#include "support/PgCluster.h"
#include "support/ServerProcess.h"

namespace korvanta::test {
namespace {

using Clock = std::chrono::steady_clock;

// The steady clock does not jump when the system time is adjusted, so a measured span cannot come
// out negative or stretched.
double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes its own copy because it sorts. The list must not be empty, which main ensures by running
// at least one repetition. An even count averages the two middle values: 4, 1, 3, 2 sorts to 1, 2,
// 3, 4 and gives 2.5.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Peak resident memory of a process in KiB, from /proc/<pid>/status.
long PeakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // After the label come blanks, the number and its unit; stol skips the blanks and stops at the
    // unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  throw std::runtime_error("no VmHWM for process " + std::to_string(pid));
}

// Row i of the batch, as the app uploads it and as COPY's text form takes it.
struct BatchRow {
  int codlot;
  std::string obs;
  std::string datoco_app;   // the app's DD/MM/YYYY hh:nn:ss
  std::string datoco_copy;  // ISO for COPY
};

// Both texts name the same moment. Days stay within 1 to 28, so they exist in every month. Row 29
// gets day 2, month 6 and minute 29: "02/06/2022 09:29:00" for the app and "2022-06-02 09:29:00"
// for COPY.
BatchRow BatchRowAt(int i) {
  char app[32], iso[32];
  const int day = 1 + i % 28, month = 1 + i % 12, minute = i % 60;
  std::snprintf(app, sizeof app, "%02d/%02d/2022 09:%02d:00", day, month, minute);
  std::snprintf(iso, sizeof iso, "2022-%02d-%02d 09:%02d:00", month, day, minute);
  return {i, "Bicho-mineiro nas folhas do terco superior, infestacao media, linha " + std::to_string(i), app,
          iso};
}

// Builds the JSON array by plain concatenation. Nothing is escaped, which works only while the row
// texts hold no quote, backslash or control character.
std::string BatchUpload(int rows) {
  std::string upload = "[";
  for (int i = 1; i <= rows; ++i) {
    const BatchRow row = BatchRowAt(i);
    if (i > 1) upload += ',';
    upload += "{\"id\":" + std::to_string(i) + ",\"idtipoco\":1,\"tipoco\":\"Praga\",\"datoco\":\"" +
              row.datoco_app + "\",\"codnome\":\"T01\",\"codlot\":" + std::to_string(row.codlot) +
              ",\"nomlot\":\"Talhao Cachoeira\",\"codciclo\":1,\"obs\":\"" + row.obs +
              "\",\"codusu\":3,\"imei\":\"356938035643809\",\"lat\":-21.1767,\"lng\":-47.8208,"
              "\"numcompeso\":2,\"status\":\"A\"}";
  }
  return upload + "]";
}

// The same rows in COPY's text form: tabs between columns, a newline after each row. The values
// must follow the order of the column list in Copy, and must hold no tab, newline or backslash of
// their own. The closing S fills sincronizarapp, which the JSON upload does not carry.
std::string BatchCopyData(int rows) {
  std::string data;
  for (int i = 1; i <= rows; ++i) {
    const BatchRow row = BatchRowAt(i);
    data += "1\tPraga\t" + row.datoco_copy + "\tT01\t" + std::to_string(row.codlot) +
            "\tTalhao Cachoeira\t1\t" + row.obs + "\t3\t356938035643809\t-21.1767\t-47.8208\t2\tA\tS\n";
  }
  return data;
}

struct ConnectionCloser {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
using PgConnection = std::unique_ptr<PGconn, ConnectionCloser>;

// libpq hands back a connection object even when connecting fails, and it must still be finished.
// The owner therefore takes it first, and the message is copied into the exception before the
// object is closed.
PgConnection Connect(const PgCluster& cluster) {
  PgConnection connection(PQconnectdb(cluster.ConnectionString().c_str()));
  if (PQstatus(connection.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(connection.get()));
  return connection;
}

// Runs one COPY through its whole exchange: the command has to answer that it is ready for data,
// then the rows and the end mark are sent, then the final result tells whether the rows were
// stored.
void Copy(PGconn* connection, const std::string& data) {
  PGresult* result =
      PQexec(connection,
             "copy arqregoco (idtipoco, tipoco, datoco, codnome, codlot, nomlot, codciclo, obs, "
             "codusu, imei, lat, lng, numcompeso, status, sincronizarapp) from stdin");
  const bool ready = PQresultStatus(result) == PGRES_COPY_IN;
  PQclear(result);
  if (!ready) throw std::runtime_error(PQerrorMessage(connection));
  // The length is passed as an int, so one call can take less than 2 GiB; the batch is a few
  // megabytes at the most.
  if (PQputCopyData(connection, data.data(), static_cast<int>(data.size())) != 1 ||
      PQputCopyEnd(connection, nullptr) != 1) {
    throw std::runtime_error(PQerrorMessage(connection));
  }
  // A row the table refuses shows up only here, after the end mark, not while the data is being
  // sent.
  result = PQgetResult(connection);
  const bool done = PQresultStatus(result) == PGRES_COMMAND_OK;
  PQclear(result);
  // libpq needs the results read until null before the connection can take another command.
  while ((result = PQgetResult(connection)) != nullptr)
    PQclear(result);
  if (!done) throw std::runtime_error(PQerrorMessage(connection));
}

// Guards the timings: a run that stored fewer or more rows than the batch ends the benchmark
// instead of yielding a number. The count is compared as text, and a missing value fails as well.
void ExpectRows(PgCluster& cluster, int rows) {
  const auto count = cluster.Scalar("select count(*) from arqregoco");
  if (count != std::to_string(rows))
    throw std::runtime_error("arqregoco holds " + count.value_or("null") + " rows");
}

void BatchInsert(PgCluster& cluster, int repetitions) {
  constexpr int kRows = 10000;
  // One server serves all the rounds, so its start-up stays out of the timings.
  ServerProcess server({.database = true});
  server.Start();
  // The request body and the COPY data are built once, before any clock starts, so generating them
  // is not measured.
  const std::string body = StringMembersBody({{"ocorrencia", BatchUpload(kRows)}, {"acao", "INSERT"}});
  const std::string copy_data = BatchCopyData(kRows);

  std::vector<double> route, copy_open, copy_connect;
  for (int round = 0; round <= repetitions; ++round) {  // round 0 warms up and is not counted
    // Each of the three measurements in a round begins with a reset, because ExpectRows counts the
    // whole table and would otherwise see the previous measurement's rows.
    cluster.ResetTables();
    Clock::time_point start = Clock::now();
    const HttpResponse answer = Post(server.Port(), "/v1/ocorrencia/sincronizar", body);
    // The clock stops before the answer and the row count are checked, here and in both COPY
    // measurements.
    const double route_ms = MillisecondsSince(start);
    if (answer.body != "SUCESSO") throw std::runtime_error("the route answered " + answer.body);
    ExpectRows(cluster, kRows);

    // COPY on a connection opened beforehand, and COPY counting the connection as the route must.
    cluster.ResetTables();
    // This connection stays open until the round ends. Its COPY commits by itself, so it holds no
    // lock on the table when the next reset runs.
    PgConnection open = Connect(cluster);
    start = Clock::now();
    Copy(open.get(), copy_data);
    const double copy_open_ms = MillisecondsSince(start);
    ExpectRows(cluster, kRows);

    cluster.ResetTables();
    start = Clock::now();
    // The temporary connection lives until the end of this statement, so the span covers
    // connecting, copying and closing.
    Copy(Connect(cluster).get(), copy_data);
    const double copy_connect_ms = MillisecondsSince(start);
    ExpectRows(cluster, kRows);

    if (round == 0) continue;
    route.push_back(route_ms);
    copy_open.push_back(copy_open_ms);
    copy_connect.push_back(copy_connect_ms);
  }
  // The ratios printed below divide the route's median by COPY's: 300 ms against 150 ms prints
  // 2.00, and a value above 1 means the route is slower.
  const double r = Median(route), c = Median(copy_open), cc = Median(copy_connect);
  std::printf("Batch insert of %d occurrences (%zu bytes of request body), median of %d:\n", kRows,
              body.size(), repetitions);
  std::printf("  route POST /v1/ocorrencia/sincronizar  %8.1f ms\n", r);
  std::printf("  COPY, connection already open         %8.1f ms   ratio route/COPY %.2f\n", c, r / c);
  std::printf("  COPY, connection included             %8.1f ms   ratio route/COPY %.2f\n", cc, r / cc);
}

void LargePhoto(PgCluster& cluster, int repetitions) {
  constexpr size_t kPhotoBytes = 10 * 1024 * 1024;
  // The fixed seed yields the same photo bytes on every run, which keeps runs comparable.
  std::mt19937 random(7);
  std::string raw(kPhotoBytes, '\0');
  for (char& byte : raw)
    byte = static_cast<char>(random() & 0xFF);
  // 10,485,760 bytes become 3,495,254 groups of four characters, 13,981,016 in all.
  const std::string photo = Base64Encode(raw);
  const std::string photo_upload =
      "{\"idregoco\":9,\"descricao\":\"Foto\",\"imagem\":\"" + photo + "\",\"status\":\"A\"}";
  const std::string body = StringMembersBody({{"ocorrencia", photo_upload}, {"ocosinc", "1"}});

  // Each request on a server of its own, so that the server's peak memory belongs to that one request.
  struct Measure {
    std::vector<double> ms;
    long idle_kib = 0;    // the largest peak of a fresh server before the request
    long growth_kib = 0;  // the largest growth of the peak over it
  };
  auto measure = [&](Measure& into, auto&& request) {
    ServerProcess server({.database = true});
    server.Start();
    // Read once the server has started and before the request, this is the baseline that the
    // growth is taken from.
    const long idle = PeakKiB(server.Pid());
    const Clock::time_point start = Clock::now();
    request(server.Port());
    into.ms.push_back(MillisecondsSince(start));
    into.idle_kib = std::max(into.idle_kib, idle);
    // The server must still be running here, since its /proc entry goes away with the process.
    into.growth_kib = std::max(into.growth_kib, PeakKiB(server.Pid()) - idle);
  };

  Measure upload, listing;
  for (int round = 0; round < repetitions; ++round) {
    cluster.ResetTables();
    // The uploaded photo names occurrence 9, so that row has to exist first. The overriding clause
    // lets the insert choose the value of an identity column.
    cluster.Execute("insert into arqregoco (id, obs) overriding system value values (9, 'nove')");
    measure(upload, [&](int port) {
      const HttpResponse stored = Post(port, "/v1/ocorrenciaimagens/registrar", body);
      if (stored.body != "{\"mensagem\":\"SUCESSO\"}")
        throw std::runtime_error("the route answered " + stored.body);
    });
    // Reads back the photo stored just above, so it must follow the upload within the same round.
    measure(listing, [&](int port) {
      // The answer has to be at least as long as the Base64 text, since it carries the photo.
      const HttpResponse listed = Get(port, "/v1/regocorrenciaimagens/9");
      if (listed.status != 200 || listed.body.size() < photo.size())
        throw std::runtime_error("the listing failed");
    });
  }
  const double body_mib = static_cast<double>(body.size()) / (1024 * 1024);
  std::printf("Photo of %zu bytes (%zu bytes of Base64, request body %.1f MiB), median of %d:\n", kPhotoBytes,
              photo.size(), body_mib, repetitions);
  // The pairs refer to the two measures instead of copying their lists.
  for (const auto& [name, m] :
       {std::pair<const char*, const Measure&>{"upload POST /v1/ocorrenciaimagens/registrar", upload},
        {"listing GET /v1/regocorrenciaimagens/9      ", listing}}) {
    // Memory figures turn from KiB into MiB. A growth of 40,960 KiB is 40.0 MiB, which against a
    // body of about 13.3 MiB prints as 3.0 x.
    std::printf("  %s %8.1f ms; server VmHWM %.1f MiB idle, grows by at most %.1f MiB (%.1f x the body)\n",
                name, Median(m.ms), m.idle_kib / 1024.0, m.growth_kib / 1024.0,
                m.growth_kib / 1024.0 / body_mib);
  }
}

}  // namespace
}  // namespace korvanta::test

// Five repetitions by default. An argument that is not a number reads as 0 and is raised to 1, as
// are negative ones, so the medians have at least one value. An exception from either benchmark
// ends the run with exit status 1.
int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  try {
    korvanta::test::PgCluster& cluster = korvanta::test::PgCluster::Shared();
    korvanta::test::BatchInsert(cluster, repetitions);
    korvanta::test::LargePhoto(cluster, repetitions);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "ocorrencia_pgbench: %s\n", error.what());
    return 1;
  }
  return 0;
}
