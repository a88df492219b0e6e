// Every list and upload route, and the refusals given before a route runs, through the real binary on the
// sample data, against answers kept as files under tests/answers/. For each request <name> keeps the status,
// Content-Type and body byte for byte; <name>.head keeps the whole head as sent (status line with its reason
// phrase, every header in its order: Connection, WWW-Authenticate, Allow, Content-Length, Content-Encoding,
// Content-Type...), only the value of Date left out since it changes every second. A GET request is also
// sent with gzip and with deflate: those heads follow in <name>.head, and where the body is compressed, the
// bytes sent are kept as <name>.gzip and <name>.deflate (raw DEFLATE data). Those are the bytes of the
// system's zlib at the highest level: a zlib release that compresses differently changes them, and so does
// the compressor's cutting of the text into blocks. An upload case also keeps what a list shows after it
// (<name>.then and its own files), so that what the upload stored is compared as well.
//
// When an answer changes on purpose, write the files again from a binary and review the difference:
//   KORVANTA_ANSWERS_WRITE=1 [KORVANTA_ANSWERS_BINARY=path/to/ServidorKorvanta] build/tests/answers_pgtest
// (`gunzip < tests/answers/<name>.gzip` shows a kept gzip body.)

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/Credentials.h"
#include "support/HttpClient.h"
#include "support/PgCluster.h"
#include "support/ServerProcess.h"

namespace korvanta::test {
namespace {

const std::filesystem::path kAnswers = KORVANTA_ANSWERS_DIR;

struct Case {
  std::string name;  // the file under tests/answers/
  std::string method;
  std::string path;
  std::string body{};
  std::string then{};  // a list asked for after an upload, kept as <name>.then
  HeaderList headers{};
  Auth auth = Auth::kDefault;
};

// A photo of occurrence `idregoco`; `more` adds members.
std::string Photo(const std::string& idregoco, const std::string& more = {}) {
  return "{\"idregoco\":" + idregoco +
         ",\"descricao\":\"Folha com "
         "p\\u00fastulas\",\"imagem\":\"iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJ"
         "AAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==\",\"status\":\"A\"" +
         more + "}";
}

const std::string kOccurrence =
    R"({"id":57,"idtipoco":1,"tipoco":"Praga","datoco":"14/03/2022 09:30:00","codnome":"T01","codlot":4,)"
    R"("nomlot":"Talh\u00e3o Cachoeira","codciclo":1,"obs":"Bicho-mineiro nas folhas","codusu":3,)"
    R"("imei":"356938035643809","lat":-21.1767,"lng":-47.8208,"numcompeso":2,"status":"A"})";

const std::string kPosting =
    R"({"NUMCOMPESO":3,"IMEI":"356938035643809","TIPLAN":1,"DATLAN":"15/03/2024","HORLAN":"08:30",)"
    R"("CODCICLO":12,"CODFUN":"0042","NOMFUN":"Jo\u00e3o Silva","CODBEM":7,"NOMBEM":"Pulverizador",)"
    R"("ANOTACAO":"Aplica\u00e7\u00e3o","TIPTALHAO":"L","status":"A"})";
const std::string kItems =
    R"([{"CODPRODID":1,"QTDPRO":12.5,"CODDEP":2,"NOMDEP":"Dep\u00f3sito Central","ANOTACAO":"item",)"
    R"("CODETAPA":4,"QTDHA":10.5,"QTDPORHA":0.25,"SITLAN":"P","status":"A"}])";
const std::string kPlots =
    R"([{"CODNOME":"T01","QTD":10,"status":"A"},{"CODNOME":"T02","QTD":2.5,"status":"A"}])";

// Row order. Most lists are sent in the order the database returns the rows: their statements have no ORDER
// BY (only the harvests and the stock are sorted), and the rows must go out as they are. That order is fixed
// here because every case starts from freshly loaded tables: LoadSample truncates them (each gets a new,
// empty file) and inserts the rows of tests/sql/sample.sql in the order they are written there. A statement
// on one table that can list more than one row has no index to use (no condition, or one on a column
// without an index; the primary key only ever finds one user), so it runs as a sequential scan, which
// returns the rows in the order they lie in the file; the rows an upload adds or rewrites lie after them, so
// they come last in the list shown after it. The posting list joins each posting's first item: on these
// unanalysed tables PostgreSQL 15 runs it as a hash join that walks the items in posting order (the order
// DISTINCT ON sorts them in), so the postings with items come first, by id, and those without follow in the
// order of the join's hash table (aplicacao_sincronizar.then: 1, 3, 2). Reordering the rows of sample.sql
// reorders the kept lists, and so may another plan.
std::vector<Case> Cases() {
  std::vector<Case> cases = {
      {"usuario", "GET", "/v1/acesso/usuario"},
      {"usuario_1", "GET", "/v1/acesso/usuario/1"},
      {"usuario_99", "GET", "/v1/acesso/usuario/99"},
      {"usuario_letters", "GET", "/v1/acesso/usuario/um"},
      {"lancamento", "GET", "/v1/aplicacao/lancamento"},
      {"itens_1", "GET", "/v1/aplicacao/itens/1"},
      {"talhao_1", "GET", "/v1/aplicacao/talhao/1"},
      {"centrocusto", "GET", "/v1/centrocusto"},
      {"cicloproducao", "GET", "/v1/cicloproducao"},
      {"deposito", "GET", "/v1/deposito"},
      {"estoquedeposito_1", "GET", "/v1/estoquedeposito/1"},
      {"estoquedeposito_letters", "GET", "/v1/estoquedeposito/x"},
      {"fazenda", "GET", "/v1/fazenda"},
      {"funcionario", "GET", "/v1/funcionario"},
      {"lote", "GET", "/v1/lote"},
      {"lotesciclo", "GET", "/v1/lotesciclo"},
      {"mercadoria", "GET", "/v1/mercadoria"},
      {"regocorrenciaimagens_2", "GET", "/v1/regocorrenciaimagens/2"},
      {"regocorrencias_1", "GET", "/v1/regocorrencias/1"},
      {"safra_2022", "GET", "/v1/safra/2022"},
      {"safra_letters", "GET", "/v1/safra/ano"},
      {"tipoocorrencia", "GET", "/v1/tipoocorrencia"},
      {"no_route", "GET", "/v1/nada"},

      {"efetuarlogin", "POST", "/v1/acesso/efetuarlogin", R"({"codusu":1,"senha":"1234"})"},
      {"efetuarlogin_wrong", "POST", "/v1/acesso/efetuarlogin", R"({"codusu":1,"senha":"4321"})"},
      {"efetuarlogin_array", "POST", "/v1/acesso/efetuarlogin", "[]"},
      {"validaracessousuario", "POST", "/v1/acesso/validaracessousuario",
       R"({"imei":"356938035643809","codusu":1})"},
      {"loginacessomobile", "POST", "/v1/acesso/loginacessomobile",
       R"({"imei":"356938035643809","codusu":1})"},
      {"logonacessomobile", "POST", "/v1/acesso/logonacessomobile", R"({"imei":"356938035643809"})"},
      {"registrarlogacesso", "POST", "/v1/acesso/registrarlogacesso",
       R"({"codusu":1,"maquina":"m","ipmaquina":"i"})"},
      {"broken_json", "POST", "/v1/acesso/efetuarlogin", R"({"codusu":1,)"},

      // Answers the pipeline and the listener give before any route runs.
      {.name = "usuario_no_credentials", .method = "GET", .path = "/v1/acesso/usuario", .auth = Auth::kNone},
      {.name = "usuario_bearer",
       .method = "GET",
       .path = "/v1/acesso/usuario",
       .headers = {{"Authorization", "Bearer 356938035643809"}}},
      {.name = "usuario_wrong_password",
       .method = "GET",
       .path = "/v1/acesso/usuario",
       .headers = {{"Authorization", BasicAuth(kAuthUser, "errada")}}},
      {.name = "usuario_no_colon",
       .method = "GET",
       .path = "/v1/acesso/usuario",
       .headers = {{"Authorization", "Basic a29ydmFudGE="}}},  // "korvanta": no colon, no password
      {.name = "efetuarlogin_no_credentials",
       .method = "POST",
       .path = "/v1/acesso/efetuarlogin",
       .body = R"({"codusu":1,"senha":"1234"})",
       .auth = Auth::kNone},
      {"efetuarlogin_get", "GET", "/v1/acesso/efetuarlogin"},
      {"fazenda_post", "POST", "/v1/fazenda", "{}"},
      {.name = "efetuarlogin_too_large",
       .method = "POST",
       .path = "/v1/acesso/efetuarlogin",
       .headers = {{"Content-Length", "2147483648"}}},
      {.name = "index_header_too_large",
       .method = "GET",
       .path = "/v1/index",
       .headers = {{"X-Grande", std::string(64 * 1024, 'a')}}},

      {"ocorrencia_registrar", "POST", "/v1/ocorrencia/registrar",
       StringMembersBody({{"ocorrencia", kOccurrence}}), "/v1/regocorrencias/1"},
      {"ocorrencia_registrar_empty", "POST", "/v1/ocorrencia/registrar",
       StringMembersBody({{"ocorrencia", "[]"}}), "/v1/regocorrencias/1"},
      {"ocorrencia_sincronizar", "POST", "/v1/ocorrencia/sincronizar",
       StringMembersBody({{"ocorrencia", "[" + kOccurrence + "," + kOccurrence + "]"}, {"acao", "INSERT"}}),
       "/v1/regocorrencias/1"},
      {"ocorrencia_sincronizar_acao", "POST", "/v1/ocorrencia/sincronizar",
       StringMembersBody({{"ocorrencia", "[" + kOccurrence + "]"}, {"acao", "APAGAR"}}),
       "/v1/regocorrencias/1"},
      {"imagens_registrar", "POST", "/v1/ocorrenciaimagens/registrar",
       StringMembersBody({{"ocorrencia", Photo("57")}, {"ocosinc", "1"}}), "/v1/regocorrenciaimagens/1"},
      {"imagens_sincronizar", "POST", "/v1/ocorrenciaimagens/sincronizar",
       StringMembersBody({{"ocorrencia", Photo("2", ",\"idsinc\":1")}}), "/v1/regocorrenciaimagens/2"},
      {"imagens_sincronizar_unknown", "POST", "/v1/ocorrenciaimagens/sincronizar",
       StringMembersBody({{"ocorrencia", Photo("2")}}), "/v1/regocorrenciaimagens/2"},
      {"aplicacao_sincronizar", "POST", "/v1/aplicacao/sincronizar",
       StringMembersBody({{"lancamento", kPosting}, {"itens", kItems}, {"talhoes", kPlots}}),
       "/v1/aplicacao/lancamento"},
      {"aplicacao_sincronizar_no_items", "POST", "/v1/aplicacao/sincronizar",
       StringMembersBody({{"lancamento", kPosting}}), "/v1/aplicacao/lancamento"},
  };
  return cases;
}

// "<status> <Content-Type>" on the first line, then the body.
std::string Kept(const HttpResponse& answer) {
  return std::to_string(answer.status) + " " + answer.Header("Content-Type").value_or("") + "\n" +
         answer.body;
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The head of `answer` as it came, up to and with the blank line that ends it, after a line naming the
// request ("# plain", "# gzip", "# deflate"). A Date value of the HTTP date form reads "<date>".
std::string HeadSection(std::string_view label, const HttpResponse& answer) {
  static const std::regex date(
      "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n");
  const std::string head = answer.raw.substr(0, answer.raw.find("\r\n\r\n") + 4);
  return "# " + std::string(label) + "\r\n" +
         std::regex_replace(head, date, "\r\nDate: <date>\r\n", std::regex_constants::format_first_only);
}

// The body's bytes as they came, after the head.
std::string RawBody(const HttpResponse& answer) {
  return answer.raw.substr(answer.raw.find("\r\n\r\n") + 4);
}

std::optional<std::string> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

enum class Kind { kText, kLines, kBytes };

// Whether the file holds exactly `bytes`. A mismatch names the first byte that differs, and prints the start
// of each text, not all of it (a list is long). kLines files keep "\r\n" as "\n", so that they read as text.
void ExpectKept(const std::filesystem::path& path, const std::string& bytes, Kind kind) {
  std::optional<std::string> kept = ReadFile(path);
  ASSERT_TRUE(kept) << path << " is missing";
  if (kind == Kind::kLines) kept = ReplaceAll(*kept, "\n", "\r\n");
  if (bytes == *kept) return;
  const auto [differs, ignored] = std::mismatch(bytes.begin(), bytes.end(), kept->begin(), kept->end());
  ADD_FAILURE() << path << ": the answer differs from byte " << (differs - bytes.begin()) << " on ("
                << bytes.size() << " bytes answered, " << kept->size() << " kept)"
                << (kind == Kind::kBytes
                        ? ""
                        : "\nanswered:\n" + bytes.substr(0, 2000) + "\nkept:\n" + kept->substr(0, 2000));
}

// The case as gtest names a failing one.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.method << " " << c.path;
}

class AnswersTest : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    ServerProcess::Options options{.database = true};
    if (const char* binary = std::getenv("KORVANTA_ANSWERS_BINARY")) options.binary = binary;
    server_.emplace(options);
    server_->Start();
  }
  static void TearDownTestSuite() { server_.reset(); }

  static bool Writing() { return std::getenv("KORVANTA_ANSWERS_WRITE") != nullptr; }

  // Compares the answer to `c` with the files, or writes them; then the same request with gzip and with
  // deflate must give the same text, compressed when the body is longer than 1024 bytes.
  void Check(const Case& c, const HttpResponse& answer) {
    const std::string& file = c.name;
    std::string heads = HeadSection("plain", answer);
    std::vector<std::pair<std::filesystem::path, std::optional<std::string>>> compressed_bodies;
    if (c.method == "GET") {  // an upload is not sent twice
      for (const std::string encoding : {"gzip", "deflate"}) {
        SCOPED_TRACE(encoding);
        HeaderList headers = c.headers;
        headers.emplace_back("Accept-Encoding", encoding);
        const HttpResponse compressed = Request(Port(), c.method, c.path, c.body, headers, c.auth);
        heads += HeadSection(encoding, compressed);
        const bool shrinks = answer.body.size() > 1024 && answer.status == 200;
        EXPECT_EQ(compressed.Header("Content-Encoding").value_or(""), shrinks ? encoding : "");
        EXPECT_EQ(compressed.Header("Content-Length"), std::to_string(compressed.body.size()));
        const std::string decoded = !shrinks             ? compressed.body
                                    : encoding == "gzip" ? Gunzip(compressed.body)
                                                         : Inflate(compressed.body);
        EXPECT_EQ(compressed.status, answer.status);
        EXPECT_EQ(compressed.Header("Content-Type"), answer.Header("Content-Type"));
        EXPECT_TRUE(decoded == answer.body) << decoded.substr(0, 2000);
        compressed_bodies.emplace_back(kAnswers / (file + "." + encoding),
                                       shrinks ? std::optional(RawBody(compressed)) : std::nullopt);
      }
    }

    if (Writing()) {
      WriteFile(kAnswers / file, Kept(answer));
      WriteFile(kAnswers / (file + ".head"), ReplaceAll(heads, "\r\n", "\n"));
      for (const auto& [kept_path, bytes] : compressed_bodies) {
        if (bytes) {
          WriteFile(kept_path, *bytes);
        } else {
          std::filesystem::remove(kept_path);
        }
      }
      return;
    }
    ExpectKept(kAnswers / file, Kept(answer), Kind::kText);
    ExpectKept(kAnswers / (file + ".head"), heads, Kind::kLines);
    for (const auto& [kept_path, bytes] : compressed_bodies) {
      if (bytes) {
        ExpectKept(kept_path, *bytes, Kind::kBytes);
      } else {
        EXPECT_FALSE(std::filesystem::exists(kept_path))
            << kept_path << " is kept for an answer not compressed";
      }
    }
  }

  static int Port() { return server_->Port(); }
  PgCluster& db = PgCluster::Shared();
  static inline std::optional<ServerProcess> server_;
};

TEST_P(AnswersTest, StayAsKept) {
  const Case& c = GetParam();
  db.LoadSample(kPasswordOffset);
  const HttpResponse answer = c.method == "GET"
                                  ? Get(Port(), c.path, c.headers, c.auth)
                                  : Post(Port(), c.path, c.body, "application/json", c.headers, c.auth);
  Check(c, answer);
  if (!c.then.empty()) {
    const Case then{.name = c.name + ".then", .method = "GET", .path = c.then};
    Check(then, Get(Port(), then.path));
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, AnswersTest, ::testing::ValuesIn(Cases()),
                         [](const auto& test_param) { return test_param.param.name; });

}  // namespace
}  // namespace korvanta::test
