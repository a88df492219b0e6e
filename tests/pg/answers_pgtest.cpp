// Every list and upload route through the real binary, on the sample data, against answers kept as files
// under tests/answers/: status, Content-Type and body byte for byte, plain and, for bodies the server
// compresses, with gzip and with deflate (decoded, since only the decoded text is fixed). An upload case
// also keeps what a list shows after it, so that what the upload stored is compared as well.
//
// When an answer changes on purpose, write the files again from a binary and review the difference:
//   KORVANTA_ANSWERS_WRITE=1 [KORVANTA_ANSWERS_BINARY=path/to/ServidorKorvanta] build/tests/answers_pgtest

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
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

std::optional<std::string> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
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

  // Compares `answer` with the file, or writes the file; then the same request with gzip and with deflate
  // must give the same text, compressed when the body is longer than 1024 bytes.
  void Check(const std::string& file, const std::string& method, const std::string& path,
             const std::string& body, const HttpResponse& answer) {
    const std::filesystem::path kept_path = kAnswers / file;
    if (Writing()) {
      std::ofstream(kept_path, std::ios::binary) << Kept(answer);
      return;
    }
    const std::optional<std::string> kept = ReadFile(kept_path);
    ASSERT_TRUE(kept) << kept_path << " is missing";
    // (EXPECT_TRUE with the start of each: a mismatch of a long list would print it all.)
    EXPECT_TRUE(Kept(answer) == *kept) << "answered:\n"
                                       << Kept(answer).substr(0, 2000) << "\nkept:\n"
                                       << kept->substr(0, 2000);
    if (method != "GET") return;  // an upload is not sent twice
    for (const std::string encoding : {"gzip", "deflate"}) {
      SCOPED_TRACE(encoding);
      const HttpResponse compressed = Request(Port(), method, path, body, {{"Accept-Encoding", encoding}});
      const bool shrinks = answer.body.size() > 1024 && answer.status == 200;
      EXPECT_EQ(compressed.Header("Content-Encoding").value_or(""), shrinks ? encoding : "");
      EXPECT_EQ(compressed.Header("Content-Length"), std::to_string(compressed.body.size()));
      const std::string decoded = !shrinks             ? compressed.body
                                  : encoding == "gzip" ? Gunzip(compressed.body)
                                                       : Inflate(compressed.body);
      EXPECT_EQ(compressed.status, answer.status);
      EXPECT_EQ(compressed.Header("Content-Type"), answer.Header("Content-Type"));
      EXPECT_TRUE(decoded == answer.body) << decoded.substr(0, 2000);
    }
  }

  static int Port() { return server_->Port(); }
  PgCluster& db = PgCluster::Shared();
  static inline std::optional<ServerProcess> server_;
};

TEST_P(AnswersTest, StayAsKept) {
  const Case& c = GetParam();
  db.LoadSample(kPasswordOffset);
  const HttpResponse answer = c.method == "GET" ? Get(Port(), c.path) : Post(Port(), c.path, c.body);
  Check(c.name, c.method, c.path, c.body, answer);
  if (!c.then.empty()) Check(c.name + ".then", "GET", c.then, {}, Get(Port(), c.then));
}

INSTANTIATE_TEST_SUITE_P(Routes, AnswersTest, ::testing::ValuesIn(Cases()),
                         [](const auto& test_param) { return test_param.param.name; });

}  // namespace
}  // namespace korvanta::test
