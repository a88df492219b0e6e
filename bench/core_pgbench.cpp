// The shared ground of every service, measured against a yardstick in the same run:
//  1. the goods list: export of 100,000 rows of arqest (query, fetch, JSON text) against PostgreSQL writing
//     the JSON itself (select row_to_json(t) from arqest t, fetched by libpq), and the export's peak memory
//     against the size of its JSON text;
//  2. ImportRows of a 10,000-row occurrence upload and JsonBody::Read of a 5 MB body holding one Base64
//     member, each against a plain RapidJSON DOM parse of the same text;
//  3. compression of 1 MB of the goods list by the server's compressor (zlib at level 9 in blocks of
//     256 KiB on the machine's cores, fed in pieces as lists are streamed) against libdeflate at level 9 on
//     the whole buffer (which cannot take pieces), as raw DEFLATE and as gzip; every output is inflated back
//     by zlib and compared.
// Times are medians of rounds that alternate between the case and its yardstick. Build it in a Release
// folder and run it from there: build/bench/core_pgbench [rounds]; scripts/bench-core does both.

#include <libdeflate.h>
#include <libpq-fe.h>
#include <malloc.h>
#include <rapidjson/document.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/Base64.h"
#include "common/Json.h"
#include "db/Database.h"
#include "db/Export.h"
#include "db/Import.h"
#include "server/BodyReader.h"
#include "server/Compression.h"
#include "server/Http.h"
#include "support/PgCluster.h"

namespace korvanta::test {
namespace {

using Clock = std::chrono::steady_clock;

// The goods list as the reference-data service runs it.
constexpr char kSelectGoods[] =
    "select "
    "codclasselan,codproid,nompro,unipro,codgru,nomgru,codsub,dessub,nommar,codgrubens,nomgrubens,placa,"
    "codpatrimonio,numfab,tipitem from arqest";
constexpr char kSelectGoodsJson[] = "select row_to_json(t) from arqest t";
constexpr ExportOptions kGoodsOptions{};  // cndNone, DD/MM/YYYY, 0.00##, nulls as null
constexpr int kGoodsRows = 100000;

// 100,000 products and assets with the names, units and groups of a farm's stock, accents included.
constexpr char kLoadGoods[] = R"(
insert into arqest (codclasselan, codproid, nompro, unipro, codgru, nomgru, codsub, dessub, nommar, codgrubens,
                    nomgrubens, placa, codpatrimonio, numfab, tipitem)
select 1 + g % 3, g,
  (array['Café Arábica em Coco', 'Adubo Fórmula NPK 20-05-20', 'Calcário Dolomítico Filler',
         'Herbicida Glifosato 480 g/L', 'Fungicida Azoxistrobina + Ciproconazol', 'Óleo Diesel S10',
         'Semente de Soja Intacta RR2 PRO', 'Sulfato de Amônio Granulado', 'Inseticida Clorantraniliprole',
         'Ácido Bórico Pó'])[1 + g % 10] || ' - lote ' || g,
  (array['KG', 'LT', 'SC', 'TN', 'UN', 'CX'])[1 + g % 6],
  1 + g % 8,
  (array['Fertilizantes', 'Defensivos Agrícolas', 'Combustíveis e Lubrificantes', 'Sementes', 'Produção',
         'Peças de Reposição', 'Máquinas e Implementos', 'Corretivos de Solo'])[1 + g % 8],
  1 + g % 40,
  (array['Nitrogenados', 'Fosfatados', 'Potássicos', 'Herbicidas', 'Fungicidas', 'Inseticidas', 'Óleos',
         'Grãos', 'Micronutrientes', 'Filtros e Correias'])[1 + g % 10],
  case when g % 4 <> 0 then (array['Fertiplan', 'Agrominas', 'Campoforte', 'Petrobrás', 'Nutrisolo',
                                   'Sementes Paraná'])[1 + g % 6] end,
  case when g % 10 = 0 then 1 + g % 5 end,
  case when g % 10 = 0 then (array['Tratores', 'Colheitadeiras', 'Pulverizadores', 'Veículos',
                                   'Benfeitorias'])[1 + g % 5] end,
  case when g % 10 = 0 then 'ABC' || lpad((g % 10000)::text, 4, '0') end,
  case when g % 10 = 0 then 'PAT-' || g end,
  case when g % 10 = 0 then 'SN' || left(md5(g::text), 12) end,
  case when g % 10 = 0 then 'B' else 'P' end
from generate_series(1, 100000) g
)";

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The milliseconds `action` takes.
double Time(const std::function<void()>& action) {
  const Clock::time_point start = Clock::now();
  action();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs `subject` and `reference` alternately, `rounds` times each after one warm-up round; each returns the
// milliseconds it measured. Gives the median of each.
std::pair<double, double> Alternate(int rounds, const std::function<double()>& subject,
                                    const std::function<double()>& reference) {
  std::vector<double> subject_ms, reference_ms;
  for (int round = 0; round <= rounds; ++round) {
    const double s = subject();
    const double r = reference();
    if (round == 0) continue;
    subject_ms.push_back(s);
    reference_ms.push_back(r);
  }
  return {Median(subject_ms), Median(reference_ms)};
}

// Minor page faults of this process so far: fresh memory touched for the first time.
long PageFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

double MBps(size_t bytes, double ms) {
  return static_cast<double>(bytes) / 1e6 / (ms / 1e3);
}
double MiB(size_t bytes) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// The table every case ends up in.
struct Line {
  std::string name, figure, reference;
  double ratio;
  std::string goal;
};
std::vector<Line> table;

std::string Format(const char* format, double a, double b = 0) {
  char text[128];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

void PrintTable() {
  std::printf("\n%-44s %-24s %-30s %7s  %s\n", "case", "figure", "reference", "ratio", "goal");
  std::printf("%s\n", std::string(118, '-').c_str());
  for (const Line& line : table) {
    std::printf("%-44s %-24s %-30s %7.2f  %s\n", line.name.c_str(), line.figure.c_str(),
                line.reference.c_str(), line.ratio, line.goal.c_str());
  }
}

// ---------------------------------------------------------------------------------------------------------
// 1. The goods list

struct ConnectionCloser {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
using PgConnection = std::unique_ptr<PGconn, ConnectionCloser>;

// PostgreSQL's own JSON of every row, fetched on a fresh connection as the export does; the clock stops
// when all rows' texts are in memory. Returns their total size.
size_t FetchRowToJson(const PgCluster& cluster, double& ms) {
  const Clock::time_point start = Clock::now();
  PgConnection connection(PQconnectdb(cluster.ConnectionString().c_str()));
  if (PQstatus(connection.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(connection.get()));
  PGresult* result = PQexec(connection.get(), kSelectGoodsJson);
  ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (PQresultStatus(result) != PGRES_TUPLES_OK || PQntuples(result) != kGoodsRows) {
    PQclear(result);
    throw std::runtime_error("row_to_json gave no rows");
  }
  size_t bytes = 0;
  for (int row = 0; row < PQntuples(result); ++row)
    bytes += static_cast<size_t>(PQgetlength(result, row, 0));
  PQclear(result);
  return bytes;
}

long StatusKiB(const char* key) {
  std::ifstream status("/proc/self/status");
  const std::string prefix = std::string(key) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  throw std::runtime_error(std::string("no ") + key + " in /proc/self/status");
}

// The export's peak memory, in a child process forked before any export ran: the child gives its free heap
// back, resets its peak resident size to the current one (clear_refs 5), exports, and reports how far the
// peak rose above the start and the size of the JSON text.
std::pair<size_t, size_t> ExportPeakBytes() {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {
    ::close(fds[0]);
    size_t report[2] = {0, 0};
    try {
      ::malloc_trim(0);
      std::ofstream("/proc/self/clear_refs") << "5";
      const long before = StatusKiB("VmRSS");
      std::optional<JsonArray> rows = QueryJSONArray(kSelectGoods, {}, kGoodsOptions);
      const std::string text = rows ? std::move(*rows).ToText() : std::string();
      const long peak = StatusKiB("VmHWM");
      report[0] = static_cast<size_t>(peak - before) * 1024;
      report[1] = text.size();
    } catch (...) {
    }
    const ssize_t written = ::write(fds[1], report, sizeof report);
    ::_exit(written == sizeof report ? 0 : 1);  // no exit handlers: the cluster belongs to the parent
  }
  ::close(fds[1]);
  size_t report[2] = {0, 0};
  const ssize_t got = ::read(fds[0], report, sizeof report);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (got != sizeof report || report[1] == 0) throw std::runtime_error("the memory probe failed");
  return {report[0], report[1]};
}

// Returns about 1 MB of the goods list's JSON text for the compression case.
std::string GoodsList(PgCluster& cluster, int rounds) {
  cluster.ResetTables();
  cluster.Execute(kLoadGoods);
  cluster.Execute("analyze arqest");
  RegisterConnectionDefinition({.name = std::string(CONEXAO_SERVIDOR_DBTERVANDA),
                                .server = cluster.Host(),
                                .database = cluster.Database(),
                                .user_name = cluster.User(),
                                .password = cluster.Password(),
                                .port = std::to_string(cluster.Port())});

  const auto [peak, json_bytes] = ExportPeakBytes();

  size_t export_bytes = 0, postgres_bytes = 0;
  long export_faults = 0, postgres_faults = 0;
  std::string sample;
  const auto [export_ms, postgres_ms] = Alternate(
      rounds,
      [&] {
        const long faults = PageFaults();
        const double ms = Time([&] {
          std::optional<JsonArray> rows = QueryJSONArray(kSelectGoods, {}, kGoodsOptions);
          if (!rows) throw std::runtime_error("the goods list is empty");
          std::string text = std::move(*rows).ToText();
          export_bytes = text.size();
          if (sample.empty()) sample = std::move(text);
        });
        export_faults = PageFaults() - faults;
        return ms;
      },
      [&] {
        const long faults = PageFaults();
        double ms = 0;
        postgres_bytes = FetchRowToJson(cluster, ms);
        postgres_faults = PageFaults() - faults;
        return ms;
      });

  // Where the export's time goes: the binary fetch alone.
  std::vector<double> fetch;
  for (int round = 0; round < rounds; ++round) {
    fetch.push_back(Time([] {
      Connection connection;
      const RowSet rows = connection.Query(kSelectGoods);
      if (rows.RowCount() != kGoodsRows) throw std::runtime_error("short fetch");
    }));
  }
  const double fetch_ms = Median(fetch);

  std::printf("Goods list, %d rows of 15 columns, median of %d rounds:\n", kGoodsRows, rounds);
  std::printf(
      "  QueryJSONArray (connect, query, fetch, JSON text)  %8.1f ms  %5.2f us/row  %.1f MiB of JSON\n",
      export_ms, export_ms * 1000 / kGoodsRows, MiB(export_bytes));
  std::printf("    of which the binary fetch alone                  %8.1f ms\n", fetch_ms);
  std::printf(
      "  row_to_json fetched by libpq (connect, query)      %8.1f ms  %5.2f us/row  %.1f MiB of JSON\n",
      postgres_ms, postgres_ms * 1000 / kGoodsRows, MiB(postgres_bytes));
  std::printf("  page faults in the last round: export %ld, row_to_json %ld (with its result freed)\n",
              export_faults, postgres_faults);
  std::printf("  export peak above the start %.1f MiB for %.1f MiB of JSON text\n", MiB(peak),
              MiB(json_bytes));

  table.push_back({"export 100,000 goods rows, end to end", Format("%.1f ms", export_ms),
                   Format("row_to_json %.1f ms", postgres_ms), export_ms / postgres_ms, "<= 1.0"});
  table.push_back({"export peak memory / JSON text size", Format("%.1f MiB peak", MiB(peak)),
                   Format("JSON text %.1f MiB", MiB(json_bytes)),
                   static_cast<double>(peak) / static_cast<double>(json_bytes), "<= 3"});

  // About 1 MB of whole rows, still a JSON array.
  const size_t cut = sample.find("},{", 1000000);
  if (cut == std::string::npos) throw std::runtime_error("the goods list is smaller than 1 MB");
  sample.resize(cut + 1);
  sample += ']';
  return sample;
}

// ---------------------------------------------------------------------------------------------------------
// 2. Uploads and bodies

std::string OccurrenceUpload(int rows) {
  std::string upload = "[";
  for (int i = 1; i <= rows; ++i) {
    if (i > 1) upload += ',';
    char date[32];
    std::snprintf(date, sizeof date, "%02d/%02d/2022 09:%02d:00", 1 + i % 28, 1 + i % 12, i % 60);
    upload += "{\"id\":" + std::to_string(i) + ",\"idtipoco\":" + std::to_string(1 + i % 9) +
              ",\"tipoco\":\"Praga\",\"datoco\":\"" + date +
              "\",\"codnome\":\"T01\",\"codlot\":" + std::to_string(100 + i % 50) +
              ",\"nomlot\":\"Talh\\u00E3o Cachoeira\",\"codciclo\":3,\"obs\":\"Bicho-mineiro nas folhas do "
              "ter\\u00E7o superior, infesta\\u00E7\\u00E3o m\\u00E9dia, linha " +
              std::to_string(i) +
              "\",\"codusu\":3,\"imei\":\"356938035643809\",\"lat\":-21.1767,\"lng\":-47.8208,"
              "\"numcompeso\":2,\"status\":\"A\",\"sincronizarapp\":true}";
  }
  return upload + "]";
}

void RapidJsonParse(const std::string& text) {
  rapidjson::Document document;
  document.Parse(text.data(), text.size());
  if (document.HasParseError()) throw std::runtime_error("RapidJSON refused the text");
}

void Uploads(int rounds) {
  const std::string upload = OccurrenceUpload(10000);
  const auto [import_ms, dom_ms] = Alternate(
      rounds,
      [&] {
        return Time([&] {
          const LoadedRows rows = ImportRows(upload);
          if (rows.RowCount() != 10000) throw std::runtime_error("ImportRows lost rows");
        });
      },
      [&] { return Time([&] { RapidJsonParse(upload); }); });
  std::printf(
      "ImportRows of 10,000 occurrences (%.1f MB), median of %d: %.1f ms, %.0f MB/s; RapidJSON DOM %.1f ms\n",
      static_cast<double>(upload.size()) / 1e6, rounds, import_ms, MBps(upload.size(), import_ms), dom_ms);
  table.push_back({"ImportRows, 10,000-row upload", Format("%.0f MB/s", MBps(upload.size(), import_ms)),
                   Format("RapidJSON DOM %.0f MB/s", MBps(upload.size(), dom_ms)), import_ms / dom_ms, "-"});

  // A photo as the app sends it: Base64 inside a JSON string, its slashes written as \/.
  std::mt19937 random(7);
  std::string raw(3750000, '\0');
  for (char& byte : raw)
    byte = static_cast<char>(random() & 0xFF);
  std::string body = "{\"idregoco\":9,\"descricao\":\"Foto da folha\",\"imagem\":";
  AppendJsonString(body, Base64Encode(raw));
  body += ",\"status\":\"A\"}";
  const auto [parse_ms, body_dom_ms] = Alternate(
      rounds * 3,
      [&] {
        return Time([&] {
          Request request;
          request.body = body;  // the copy the reading decodes in place, as the JSON body stage does
          if (JsonBody::Read(request, JsonBody::Reading::kInPlace).Find("imagem") == nullptr)
            throw std::runtime_error("no imagem");
        });
      },
      [&] { return Time([&] { RapidJsonParse(body); }); });
  std::printf(
      "JsonBody::Read of a %.1f MB body with one Base64 member, median of %d: %.2f ms, %.0f MB/s; "
      "RapidJSON DOM %.2f ms\n",
      static_cast<double>(body.size()) / 1e6, rounds * 3, parse_ms, MBps(body.size(), parse_ms), body_dom_ms);
  table.push_back({"JsonBody::Read, 5 MB Base64 body", Format("%.0f MB/s", MBps(body.size(), parse_ms)),
                   Format("RapidJSON DOM %.0f MB/s", MBps(body.size(), body_dom_ms)), parse_ms / body_dom_ms,
                   "-"});
}

// ---------------------------------------------------------------------------------------------------------
// 3. Compression

std::string ZlibInflate(const std::string& data, bool gzip, size_t expected) {
  z_stream stream{};
  if (inflateInit2(&stream, gzip ? 31 : -15) != Z_OK) throw std::runtime_error("inflateInit2");
  std::string out(expected + 1, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = inflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  const bool whole = result == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!whole) throw std::runtime_error("the compressed data does not inflate to its end");
  return out;
}

// libdeflate on the whole buffer, raw DEFLATE or gzip.
std::string LibdeflateCompress(const std::string& data, int level, bool gzip) {
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
  if (compressor == nullptr) throw std::runtime_error("libdeflate_alloc_compressor");
  const size_t bound = gzip ? libdeflate_gzip_compress_bound(compressor, data.size())
                            : libdeflate_deflate_compress_bound(compressor, data.size());
  std::string out(bound, '\0');
  out.resize(gzip
                 ? libdeflate_gzip_compress(compressor, data.data(), data.size(), out.data(), out.size())
                 : libdeflate_deflate_compress(compressor, data.data(), data.size(), out.data(), out.size()));
  libdeflate_free_compressor(compressor);
  return out;
}

void Compression(const std::string& sample, int rounds) {
  for (const bool gzip : {false, true}) {
    const char* form = gzip ? "gzip" : "raw DEFLATE";
    std::string ours, theirs;
    const auto [ours_ms, theirs_ms] = Alternate(
        rounds * 3,
        [&] {
          return Time([&] {
            // In pieces of 64 KiB, as a list reaches the compressor.
            ParallelCompressor compressor(gzip ? Encoding::kGzip : Encoding::kDeflate, CompressionThreads());
            for (size_t at = 0; at < sample.size(); at += 64 * 1024)
              compressor.Write(std::string_view(sample).substr(at, 64 * 1024));
            ours = compressor.Finish();
          });
        },
        [&] { return Time([&] { theirs = LibdeflateCompress(sample, 9, gzip); }); });
    if (ZlibInflate(ours, gzip, sample.size()) != sample ||
        ZlibInflate(theirs, gzip, sample.size()) != sample)
      throw std::runtime_error(std::string(form) + ": an output does not inflate back to the input");
    std::printf(
        "%s of %zu bytes of the goods list, median of %d: ours (zlib 9 in blocks, %u threads) %.2f ms %zu "
        "bytes, "
        "libdeflate 9 (whole) %.2f ms %zu bytes; both inflate back to the input\n",
        form, sample.size(), rounds * 3, CompressionThreads(), ours_ms, ours.size(), theirs_ms,
        theirs.size());
    table.push_back({std::string(form) + " 1 MB, zlib 9 in blocks: speed",
                     Format("%.1f MB/s", MBps(sample.size(), ours_ms)),
                     Format("libdeflate 9 %.1f MB/s", MBps(sample.size(), theirs_ms)), ours_ms / theirs_ms,
                     "reported"});
    table.push_back({std::string(form) + " 1 MB, zlib 9 in blocks: size",
                     Format("%.0f bytes", static_cast<double>(ours.size())),
                     Format("libdeflate 9 %.0f bytes", static_cast<double>(theirs.size())),
                     static_cast<double>(ours.size()) / static_cast<double>(theirs.size()), "reported"});
  }
}

}  // namespace
}  // namespace korvanta::test

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  try {
    korvanta::test::PgCluster& cluster = korvanta::test::PgCluster::Shared();
    const std::string sample = korvanta::test::GoodsList(cluster, rounds);
    korvanta::test::Uploads(rounds);
    korvanta::test::Compression(sample, rounds);
    korvanta::test::PrintTable();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "core_pgbench: %s\n", error.what());
    return 1;
  }
  return 0;
}
