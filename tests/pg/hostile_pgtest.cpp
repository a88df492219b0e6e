// Hostile input through HTTP, against the real binary and database: oversized, chunked and mis-sized
// bodies, invalid UTF-8 and NUL characters in bodies, paths and members, JSON nested 100,000 deep, numbers
// far outside 32 bits, 64 KB heads, broken Base64 credentials, statement syntax in every path parameter and
// body member of every route, and every route without and with wrong credentials. Each request must get an
// answer the server defines, the server must go on serving, and nothing may be stored.
//
// The routes come from the binary itself (--routes); the members each POST route reads are listed here, and
// a route the list does not know fails the test until it is added.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/Json.h"
#include "support/Credentials.h"
#include "support/HttpClient.h"
#include "support/PgCluster.h"
#include "support/ServerProcess.h"
#include "support/UploadLoad.h"

namespace korvanta::test {
namespace {

constexpr std::string_view kTooMany =
    "Maximum number of concurrent connections exceeded.  Please try again later";
constexpr int kBodyLimit = 1 << 20;

// The members each POST route reads from its body.
const std::map<std::string, std::vector<std::string>> kMembers = {
    {"/v1/acesso/validaracessousuario", {"imei", "codusu"}},
    {"/v1/acesso/efetuarlogin", {"senha", "codusu"}},
    {"/v1/acesso/loginacessomobile", {"imei", "codusu"}},
    {"/v1/acesso/logonacessomobile", {"imei"}},
    {"/v1/acesso/registrarlogacesso", {"codusu", "maquina", "ipmaquina"}},
    {"/v1/ocorrencia/registrar", {"ocorrencia"}},
    {"/v1/ocorrencia/sincronizar", {"ocorrencia", "acao"}},
    {"/v1/ocorrenciaimagens/registrar", {"ocorrencia", "ocosinc"}},
    {"/v1/ocorrenciaimagens/sincronizar", {"ocorrencia"}},
    {"/v1/aplicacao/sincronizar", {"lancamento", "itens", "talhoes"}},
};

// Statement syntax, quoting tricks and other texts that must reach the database only as values.
const std::vector<std::string> kInjections = {
    "'",
    "' or '1'='1",
    "1 or 1=1",
    "1; drop table arqusuarios; --",
    "1'; delete from arqregoco; --",
    "\"; update arqusuarios set senusu = 'x'; --",
    "$1",
    ":codusu",
    "1 union select senusu from arqusuarios",
    "\\'; drop table arqaplicacoes; --",
    "'); insert into arqregoco (obs) values ('x'); --",
    "%27%3B",
    "<script>alert(1)</script>",
    "../../../../etc/passwd",
    "${jndi:ldap://127.0.0.1/a}",
    "-2147483649",
    "99999999999999999999",
    "1e400",
    "NaN",
};

std::string JsonText(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

// Percent-encodes every byte outside the unreserved characters, so that the path keeps its pieces.
std::string PathEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Head(std::string_view method, std::string_view path, bool authorization = true) {
  std::string head = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (authorization) head += "Authorization: " + BasicAuth(kAuthUser, kAuthPassword) + "\r\n";
  return head;
}

std::string PostRequest(std::string_view path, std::string_view body,
                        std::string_view content_type = "application/json") {
  return Head("POST", path) + "Content-Type: " + std::string(content_type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

struct Route {
  std::string method;
  std::string pattern;  // "/v1/acesso/usuario/:codusu"
};

// A path for `route` with every parameter set to `value` (already encoded).
std::string PathOf(const Route& route, const std::string& value) {
  std::string path;
  std::istringstream pieces(route.pattern);
  std::string piece;
  while (std::getline(pieces, piece, '/')) {
    if (piece.empty()) continue;
    path += "/" + (piece[0] == ':' ? value : piece);
  }
  return path;
}

bool HasParameters(const Route& route) {
  return route.pattern.find("/:") != std::string::npos;
}

// An answer the server defines: a status it uses, the closing header, a body of the declared length, and
// for 500 the failure page (escaped), the refused-credentials text or the 33rd connection's text.
::testing::AssertionResult Defined(const std::string& raw) {
  HttpResponse response;
  try {
    response = Parse(raw);
  } catch (const std::exception& error) {
    return ::testing::AssertionFailure() << "not an HTTP answer: " << error.what();
  }
  static const std::set<int> kStatuses = {200, 400, 401, 404, 405, 413, 431, 500};
  if (!kStatuses.contains(response.status))
    return ::testing::AssertionFailure() << "status " << response.status;
  if (response.Header("Connection") != "close")
    return ::testing::AssertionFailure() << "no Connection: close";
  if (response.Header("Content-Length") != std::to_string(response.body.size()))
    return ::testing::AssertionFailure() << "body not of the declared length";
  if (response.status == 500 && response.body.find("Error 500: Internal Server Error") == std::string::npos &&
      response.body != "List index out of bounds (1)" && response.body != kTooMany) {
    return ::testing::AssertionFailure() << "500 without a defined body: " << response.body.substr(0, 300);
  }
  if (response.body.find("<script>") != std::string::npos)
    return ::testing::AssertionFailure() << "request text echoed unescaped: " << response.body.substr(0, 300);
  return ::testing::AssertionSuccess() << response.status_line;
}

class HostileInputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = &PgCluster::Shared();
    db_->LoadSample(kPasswordOffset);
    // Every hostile input is answered on its own merits: thousands of wrong credentials from this one
    // address would otherwise run into the guessing limit (shown in the admission tests).
    server_ = new ServerProcess(
        {.database = true,
         .env = {{"KORVANTA_BODY_LIMIT", std::to_string(kBodyLimit)}, {"KORVANTA_GUESS_BURST", "0"}}});
    server_->Start();

    const ServerProcess::RunResult listed =
        ServerProcess::Run({.write_settings = false, .args = {"--routes"}});
    ASSERT_EQ(listed.exit_status, 0) << listed.stderr_text;
    std::istringstream lines(listed.stdout_text);
    std::string method, pattern;
    while (lines >> method >> pattern)
      routes_.push_back({method, pattern});

    // The whole database as a few numbers: every table's row count and the users' rows themselves. The
    // access log is left out: its route records a call whatever the body holds (absent members are 0 and
    // the empty text), and the tests below look at what it stored.
    std::string sql = "select concat_ws(' '";
    for (const auto& row : db_->Query("select tablename from pg_tables where schemaname = 'public' and "
                                      "tablename <> 'tblogacessos' order by tablename")) {
      sql += ", '" + *row[0] + "=' || (select count(*) from " + *row[0] + ")";
    }
    snapshot_sql_ = sql + ", (select md5(string_agg(u::text, ',' order by codusu)) from arqusuarios u))";
  }
  static void TearDownTestSuite() {
    ReportResult("hostile input", std::to_string(sent_) + " hostile requests over " +
                                      std::to_string(routes_.size()) + " routes");
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_FALSE(routes_.empty());
    before_ = Snapshot();
    last_log_ = *db_->Scalar("select coalesce(max(id), 0) from tblogacessos");
  }
  void TearDown() override {
    // Still serving, and nothing stored.
    EXPECT_EQ(Get(Port(), "/v1/index").status, 200);
    EXPECT_EQ(Snapshot(), before_);
    db_->Execute("delete from tblogacessos where id > $1", {last_log_});
  }

  static int Port() { return server_->Port(); }
  static std::string Snapshot() { return *db_->Scalar(snapshot_sql_); }

  static void ExpectDefined(const std::string& name, const std::string& request) {
    SCOPED_TRACE(name);
    std::string raw;
    ++sent_;
    try {
      raw = SendRaw(Port(), request);
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
      return;
    }
    EXPECT_TRUE(Defined(raw));
  }

  static void ExpectStatus(const std::string& name, const std::string& request, int status) {
    SCOPED_TRACE(name);
    ++sent_;
    const std::string raw = SendRaw(Port(), request);
    EXPECT_TRUE(Defined(raw));
    EXPECT_EQ(Parse(raw).status, status);
  }

  static std::vector<Route> PostRoutes() {
    std::vector<Route> posts;
    for (const Route& route : routes_)
      if (route.method == "POST") posts.push_back(route);
    return posts;
  }

  static inline PgCluster* db_ = nullptr;
  static inline ServerProcess* server_ = nullptr;
  static inline std::vector<Route> routes_;
  static inline std::string snapshot_sql_;
  static inline long sent_ = 0;
  std::string before_;
  std::string last_log_;  // the access log's last id before the test
};

TEST_F(HostileInputTest, EveryPostRouteIsKnownHere) {
  for (const Route& route : PostRoutes())
    EXPECT_TRUE(kMembers.contains(route.pattern)) << route.pattern << " is not in kMembers";
}

TEST_F(HostileInputTest, BodiesOverTheLimitChunkedAndMisSized) {
  for (const Route& route : PostRoutes()) {
    SCOPED_TRACE(route.pattern);
    const std::string big = "{\"ocorrencia\":\"" + std::string(kBodyLimit, 'a') + "\"}";
    ExpectStatus("over the limit", PostRequest(route.pattern, big), 413);
    ExpectStatus("declared over the limit, never sent",
                 Head("POST", route.pattern) + "Content-Length: 100000000000\r\n\r\n", 413);
    ExpectStatus("chunked, over the limit",
                 Head("POST", route.pattern) + "Transfer-Encoding: chunked\r\n\r\n100001\r\n" +
                     std::string(0x100001, 'a') + "\r\n0\r\n\r\n",
                 413);
    // A chunked body is read like any other: here an upload that loads nothing.
    ExpectDefined("chunked", Head("POST", route.pattern) +
                                 "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "5\r\n{\"oco\r\n9\r\nrrencia\":\r\n5\r\n\"{}\"}\r\n0\r\n\r\n");
    ExpectStatus("bad chunk size", Head("POST", route.pattern) + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
                 400);
    ExpectStatus("chunk size overflowing 64 bits",
                 Head("POST", route.pattern) + "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\n",
                 400);
    ExpectStatus("body shorter than its Content-Length says",
                 PostRequest(route.pattern, "{}")
                     .replace(PostRequest(route.pattern, "{}").find("Length: 2"), 9, "Length: 1"),
                 400);
    ExpectStatus("two different Content-Length headers",
                 Head("POST", route.pattern) + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400);
    ExpectStatus("negative Content-Length", Head("POST", route.pattern) + "Content-Length: -1\r\n\r\n{}",
                 400);
    ExpectStatus("Content-Length and Transfer-Encoding",
                 Head("POST", route.pattern) + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n{}",
                 400);
  }
}

TEST_F(HostileInputTest, BodyCutOffBeforeItsDeclaredLength) {
  // The client stops sending (but keeps reading): the server closes without an answer, since the request
  // never arrived whole.
  for (const Route& route : PostRoutes()) {
    SCOPED_TRACE(route.pattern);
    const std::string request =
        Head("POST", route.pattern) +
        "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"ocorrencia\":";
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(Port()));
    ASSERT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    // SendRaw cannot half-close: send, shut the sending side, read until the server closes.
    ASSERT_EQ(::send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    ASSERT_EQ(::shutdown(fd.Get(), SHUT_WR), 0);
    std::string received;
    char buffer[4096];
    ssize_t read = 0;
    while ((read = ::recv(fd.Get(), buffer, sizeof buffer, 0)) > 0)
      received.append(buffer, static_cast<size_t>(read));
    // The end of the connection, not a failure to read: a reset would also have ended it.
    EXPECT_TRUE(read == 0 || errno == ECONNRESET) << std::strerror(errno);
    EXPECT_EQ(received, "") << "an answer to a request that never arrived whole";
  }
}

TEST_F(HostileInputTest, InvalidUtf8AndNulCharacters) {
  struct Case {
    std::string name;
    std::string body;
  };
  const std::vector<Case> bodies = {
      {"invalid UTF-8 in a member's value", "{\"imei\":\"\xC3\x28\",\"codusu\":1,\"ocorrencia\":\"\xFF\"}"},
      {"invalid UTF-8 in a member's name", "{\"\xC3\x28\":1,\"codusu\":1}"},
      {"overlong UTF-8", "{\"imei\":\"\xC0\xAF\",\"maquina\":\"\xE0\x80\xAF\"}"},
      {"lone surrogate escape", "{\"imei\":\"\\ud800\",\"ocorrencia\":\"\\udc00\"}"},
      {"raw NUL inside a string", std::string("{\"imei\":\"a\0b\",\"codusu\":1}", 24)},
      {"raw NUL after the object", std::string("{\"codusu\":1}\0{\"x\":1}", 20)},
      {"NUL escape in every member",
       "{\"imei\":\"356938035643809\\u0000x\",\"codusu\":1,\"senha\":\"1234\\u0000\",\"maquina\":"
       "\"m\\u0000\","
       "\"ipmaquina\":\"1\\u0000\",\"acao\":\"INSERT\\u0000\",\"ocosinc\":\"\\u0000\"}"},
  };
  for (const Route& route : PostRoutes()) {
    for (const Case& c : bodies) {
      ExpectDefined(route.pattern + ": " + c.name + " (application/json)",
                    PostRequest(route.pattern, c.body));
      ExpectDefined(route.pattern + ": " + c.name + " (text/plain)",
                    PostRequest(route.pattern, c.body, "text/plain"));
    }
  }
  // Paths: raw bytes that are not UTF-8, and escapes that decode to them or to a NUL.
  for (const Route& route : routes_) {
    if (!HasParameters(route)) continue;
    for (const std::string value : {"%C3%28", "%FF%FE", "%00", "1%00", "%C0%AF", "\xC3\x28", "%"}) {
      ExpectDefined(route.pattern + " with " + value, Head(route.method, PathOf(route, value)) + "\r\n");
    }
  }
  ExpectDefined("raw invalid UTF-8 in a path without parameters", Head("GET", "/v1/\xFF\xFE") + "\r\n");
}

TEST_F(HostileInputTest, ATextHoldingANulIsNeverCutShort) {
  // The database cannot store a NUL character. A text holding one is refused, never shortened to the part
  // before the NUL: "1" followed by a NUL is not user 1, and each upload below stores nothing.
  const HttpResponse user = Get(Port(), "/v1/acesso/usuario/1%00");
  EXPECT_TRUE(Defined(user.raw));
  EXPECT_EQ(user.body.find("\"codusu\":1"), std::string::npos) << user.body;
  ExpectDefined(
      "sign-on of a device number with a NUL",
      PostRequest("/v1/acesso/loginacessomobile", "{\"imei\":\"356938035643809\\u0000x\",\"codusu\":1}"));
  ExpectDefined("access log of a machine name with a NUL",
                PostRequest("/v1/acesso/registrarlogacesso", "{\"codusu\":1,\"maquina\":\"m\\u0000x\"}"));
  EXPECT_EQ(db_->Scalar("select count(*) from tblogacessos where id > $1", {last_log_}), "0");
  // Uploads whose rows hold a NUL or a character the database cannot take: nothing is stored, also not a
  // shortened text.
  const std::string ocorrencia =
      "{\"id\":5,\"idtipoco\":1,\"tipoco\":\"Praga\",\"datoco\":\"14/03/"
      "2022\",\"codnome\":\"T01\",\"codlot\":4,"
      "\"nomlot\":\"x\",\"codciclo\":1,\"obs\":\"antes\\u0000depois\",\"codusu\":3,\"imei\":\"1\",\"lat\":1,"
      "\"lng\":1,\"numcompeso\":2,\"status\":\"A\"}";
  ExpectDefined("occurrence with a NUL in obs",
                PostRequest("/v1/ocorrencia/registrar", "{\"ocorrencia\":" + JsonText(ocorrencia) + "}"));
  ExpectDefined("batch with a NUL in obs",
                PostRequest("/v1/ocorrencia/sincronizar",
                            "{\"acao\":\"INSERT\",\"ocorrencia\":" + JsonText("[" + ocorrencia + "]") + "}"));
  ExpectDefined(
      "posting with a NUL in ANOTACAO",
      PostRequest("/v1/aplicacao/sincronizar",
                  "{\"lancamento\":" +
                      JsonText("{\"NUMCOMPESO\":3,\"IMEI\":\"1\",\"TIPLAN\":1,\"DATLAN\":\"15/03/2024\","
                               "\"HORLAN\":\"08:30\",\"CODCICLO\":1,\"CODFUN\":\"1\",\"NOMFUN\":\"x\","
                               "\"CODBEM\":7,\"NOMBEM\":\"x\",\"ANOTACAO\":\"a\\u0000b\","
                               "\"TIPTALHAO\":\"L\",\"status\":\"A\"}") +
                      "}"));
}

TEST_F(HostileInputTest, DeepNestingAndNumbersOutside32Bits) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_objects = [] {
    std::string text;
    for (int i = 0; i < 100000; ++i)
      text += "{\"a\":";
    return text + "1" + std::string(100000, '}');
  }();
  const std::vector<std::string> numbers = {
      "1e300",      "-1e300",      "1e400",      "-1e400", "99999999999999999999999",
      "2147483648", "-2147483649", "4294967296", "0.5e10"};
  for (const Route& route : PostRoutes()) {
    SCOPED_TRACE(route.pattern);
    const std::vector<std::string>& members = kMembers.at(route.pattern);
    for (const std::string& member : members) {
      ExpectDefined(member + " nested 100,000 deep",
                    PostRequest(route.pattern, "{\"" + member + "\":" + deep + "}"));
      ExpectDefined(member + " objects nested 100,000 deep",
                    PostRequest(route.pattern, "{\"" + member + "\":" + deep_objects + "}"));
      ExpectDefined(member + " upload text nested 100,000 deep",
                    PostRequest(route.pattern, "{\"" + member + "\":" + JsonText(deep) + "}"));
      ExpectDefined(member + " unbalanced nesting",
                    PostRequest(route.pattern, "{\"" + member + "\":" + std::string(100000, '[') + "}"));
      for (const std::string& number : numbers) {
        ExpectDefined(member + " = " + number,
                      PostRequest(route.pattern, "{\"" + member + "\":" + number + "}"));
      }
    }
    ExpectDefined("body nested 100,000 deep", PostRequest(route.pattern, deep));
    ExpectDefined("a number too small for a double", PostRequest(route.pattern, "{\"codusu\":1e-400}"));
  }
  // Uploads whose row values are numbers beyond 32 bits where the database takes integers.
  for (const std::string& number : numbers) {
    const std::string ocorrencia =
        "{\"id\":" + number + ",\"idtipoco\":" + number +
        ",\"tipoco\":\"Praga\",\"datoco\":\"14/03/2022\",\"codnome\":\"T01\",\"codlot\":" + number +
        ",\"nomlot\":\"x\",\"codciclo\":" + number + ",\"obs\":\"x\",\"codusu\":" + number +
        ",\"imei\":\"1\",\"lat\":1,\"lng\":1,\"numcompeso\":" + number + ",\"status\":\"A\"}";
    ExpectDefined("occurrence with " + number,
                  PostRequest("/v1/ocorrencia/registrar", "{\"ocorrencia\":" + JsonText(ocorrencia) + "}"));
    ExpectDefined("batch with " + number,
                  PostRequest("/v1/ocorrencia/sincronizar", "{\"acao\":\"INSERT\",\"ocorrencia\":" +
                                                                JsonText("[" + ocorrencia + "]") + "}"));
  }
  for (const Route& route : routes_) {
    if (!HasParameters(route)) continue;
    for (const std::string& number : numbers)
      ExpectDefined(route.pattern + " with " + number, Head(route.method, PathOf(route, number)) + "\r\n");
  }
}

TEST_F(HostileInputTest, HugeHeadsAndBrokenCredentials) {
  const std::string big = std::string(64 * 1024, 'a');
  for (const Route& route : routes_) {
    SCOPED_TRACE(route.pattern);
    ExpectStatus("64 KB header", Head(route.method, route.pattern) + "X-Big: " + big + "\r\n\r\n", 431);
    ExpectStatus("64 KB URL", Head(route.method, route.pattern + "?" + big) + "\r\n", 431);
    ExpectStatus("64 KB path", Head(route.method, route.pattern + "/" + big) + "\r\n", 431);
    ExpectStatus(
        "many small headers",
        Head(route.method, route.pattern) +
            [] {
              std::string headers;
              for (int i = 0; i < 5000; ++i)
                headers += "X-" + std::to_string(i) + ": a\r\n";
              return headers;
            }() +
            "\r\n",
        431);
  }
  const std::vector<std::pair<std::string, int>> credentials = {
      {"Basic ====", 401},
      {"Basic YQ", 401},
      {"Basic Y", 401},
      {"Basic !!!!", 401},
      {"Basic YXBw OnMzbmhARm9ydGU=", 401},
      {"Basic " + std::string(4000, 'A'), 500},    // decodes to zero bytes: no colon
      {"Basic Zm9v", 500},                         // "foo": no colon
      {std::string("Basic YX\0BwOg==", 15), 400},  // a NUL in a header breaks the head
      {"Basic \xFF\xFE\xFD\xFC", 401},
      {"Basic", 401},
      {"Basic      ", 401},
      {"Digest username=\"app\"", 401},
  };
  for (const Route& route : routes_) {
    for (const auto& [value, status] : credentials) {
      SCOPED_TRACE(route.pattern + " Authorization: " + value.substr(0, 40));
      const std::string request = route.method + " " + route.pattern +
                                  " HTTP/1.1\r\nHost: x\r\nAuthorization: " + value +
                                  "\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n";
      ++sent_;
      const std::string raw = SendRaw(Port(), request);
      ASSERT_TRUE(Defined(raw));
      EXPECT_EQ(Parse(raw).status, status);
    }
  }
}

// Uploads that would store rows if they got through.
std::map<std::string, std::string> RealUploads() {
  const std::string ocorrencia =
      "{\"id\":77,\"idtipoco\":1,\"tipoco\":\"Praga\",\"datoco\":\"14/03/"
      "2022\",\"codnome\":\"T01\",\"codlot\":4,"
      "\"nomlot\":\"x\",\"codciclo\":1,\"obs\":\"sem credenciais\",\"codusu\":3,\"imei\":\"1\",\"lat\":1,"
      "\"lng\":1,\"numcompeso\":2,\"status\":\"A\"}";
  return {
      {"/v1/acesso/validaracessousuario", "{\"codusu\":1,\"imei\":\"1\"}"},
      {"/v1/acesso/efetuarlogin", "{\"codusu\":1,\"senha\":\"1234\"}"},
      {"/v1/acesso/loginacessomobile", "{\"codusu\":1,\"imei\":\"999\"}"},
      {"/v1/acesso/logonacessomobile", "{\"imei\":\"356938035643809\"}"},
      {"/v1/acesso/registrarlogacesso", "{\"codusu\":1,\"maquina\":\"m\",\"ipmaquina\":\"1\"}"},
      {"/v1/ocorrencia/registrar", "{\"ocorrencia\":" + JsonText(ocorrencia) + "}"},
      {"/v1/ocorrencia/sincronizar",
       "{\"acao\":\"INSERT\",\"ocorrencia\":" + JsonText("[" + ocorrencia + "]") + "}"},
      {"/v1/ocorrenciaimagens/registrar",
       "{\"ocosinc\":\"1\",\"ocorrencia\":" +
           JsonText("{\"idregoco\":1,\"descricao\":\"x\",\"imagem\":\"AA==\",\"status\":\"A\"}") + "}"},
      {"/v1/ocorrenciaimagens/sincronizar",
       "{\"ocorrencia\":" +
           JsonText(
               "{\"idsinc\":1,\"idregoco\":1,\"descricao\":\"x\",\"imagem\":\"AA==\",\"status\":\"A\"}") +
           "}"},
      {"/v1/aplicacao/sincronizar",
       "{\"lancamento\":" +
           JsonText(
               "{\"NUMCOMPESO\":3,\"IMEI\":\"1\",\"TIPLAN\":1,\"DATLAN\":\"15/03/2024\",\"HORLAN\":\"08:30\","
               "\"CODCICLO\":1,\"CODFUN\":\"1\",\"NOMFUN\":\"x\",\"CODBEM\":7,\"NOMBEM\":\"x\",\"ANOTACAO\":"
               "\"x\","
               "\"TIPTALHAO\":\"L\",\"status\":\"A\"}") +
           "}"},
  };
}

TEST_F(HostileInputTest, EveryRouteWithoutAndWithWrongCredentials) {
  const std::map<std::string, std::string> uploads = RealUploads();
  for (const Route& route : routes_) {
    const std::string path = PathOf(route, "1");
    const std::string body = route.method == "POST" ? uploads.at(route.pattern) : "";
    const std::string rest =
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
        body;
    const std::string without = route.method + " " + path + " HTTP/1.1\r\nHost: x\r\n" + rest;
    SCOPED_TRACE(route.method + " " + path);
    ++sent_;
    const HttpResponse none = Parse(SendRaw(Port(), without));
    EXPECT_EQ(none.status, 401);
    EXPECT_EQ(none.body, "Authorization not found");
    EXPECT_EQ(none.Header("WWW-Authenticate"), "Basic realm=\"Enter credentials\"");
    for (const auto& [user, password] : std::vector<std::pair<std::string, std::string>>{
             {std::string(kAuthUser), "errada"},
             {"outro", std::string(kAuthPassword)},
             {std::string(kAuthUser), std::string(kAuthPassword) + "x"},
             {"", ""}}) {
      ++sent_;
      const HttpResponse wrong =
          Parse(SendRaw(Port(), route.method + " " + path + " HTTP/1.1\r\nHost: x\r\n" +
                                    "Authorization: " + BasicAuth(user, password) + "\r\n" + rest));
      EXPECT_EQ(wrong.status, 401) << user << ":" << password;
      EXPECT_EQ(wrong.body, "Unauthorized");
    }
  }
}

TEST_F(HostileInputTest, StatementSyntaxInEveryParameterAndMember) {
  const std::string last_log = *db_->Scalar("select coalesce(max(id), 0) from tblogacessos");
  for (const Route& route : routes_) {
    SCOPED_TRACE(route.method + " " + route.pattern);
    for (const std::string& injection : kInjections) {
      if (HasParameters(route)) {
        ExpectDefined("path " + injection,
                      Head(route.method, PathOf(route, PathEncoded(injection))) + "\r\n");
      }
      if (route.method != "POST") continue;
      for (const std::string& member : kMembers.at(route.pattern)) {
        ExpectDefined(member + " = " + injection,
                      PostRequest(route.pattern, "{\"" + member + "\":" + JsonText(injection) + "}"));
      }
      ExpectDefined("a member named " + injection,
                    PostRequest(route.pattern, "{" + JsonText(injection) + ":\"1\"}"));
    }
  }
  // The access log stores the machine's name and address as sent (an absent member as the empty text): each
  // text arrives whole, as a value. Those rows are taken out again, so that the database compares equal.
  const std::set<std::string> allowed(kInjections.begin(), kInjections.end());
  for (const auto& row :
       db_->Query("select coalesce(maquina, ''), coalesce(ipmaquina, '') from tblogacessos where id > $1",
                  {last_log})) {
    for (const auto& text : row)
      EXPECT_TRUE(text->empty() || allowed.contains(*text)) << "stored " << *text;
  }
  db_->Execute("delete from tblogacessos where id > $1", {last_log});
}

TEST_F(HostileInputTest, StatementSyntaxInsideUploadedRowsIsStoredAsText) {
  for (const std::string& injection : kInjections) {
    SCOPED_TRACE(injection);
    const std::string ocorrencia =
        "{\"id\":0,\"idtipoco\":1,\"tipoco\":\"Praga\",\"datoco\":\"14/03/2022\",\"codnome\":\"T01\","
        "\"codlot\":4,\"nomlot\":\"x\",\"codciclo\":1,\"obs\":" +
        JsonText(injection) +
        ",\"codusu\":3,\"imei\":\"1\",\"lat\":1,\"lng\":1,\"numcompeso\":2,\"status\":\"A\"}";
    const HttpResponse answer =
        Post(Port(), "/v1/ocorrencia/registrar", "{\"ocorrencia\":" + JsonText(ocorrencia) + "}");
    EXPECT_EQ(answer.body, "{\"mensagem\":\"SUCESSO\"}");
    EXPECT_EQ(db_->Scalar("select count(*) from arqregoco where obs = $1", {injection}), "1");
    db_->Execute("delete from arqregoco where obs = $1", {injection});
  }
}

}  // namespace
}  // namespace korvanta::test
