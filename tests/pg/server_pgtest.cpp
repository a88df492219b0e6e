// The server's HTTP behaviour and start-up, through the real binary on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/SettingCipher.h"
#include "support/Credentials.h"
#include "support/HttpClient.h"
#include "support/Process.h"
#include "support/RawConnection.h"
#include "support/ServerProcess.h"

namespace korvanta::test {
namespace {

using namespace std::chrono_literals;

std::string AuthorizationHeader() {
  return "Authorization: " + BasicAuth(kAuthUser, kAuthPassword) + "\r\n";
}

// One server for the whole suite: no database.
class ServerHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess();
    server_->Start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static int Port() { return server_->Port(); }
  static inline ServerProcess* server_ = nullptr;
};

TEST_F(ServerHttpTest, StatusPageAnswersWithDateAndTime) {
  const HttpResponse response = Get(Port(), "/v1/index");
  EXPECT_EQ(response.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(response.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(response.Header("Connection"), "close");
  const std::regex page(
      "<h1>Pernolux Informática</h1><p><h3>Data: \\d\\d/\\d\\d/\\d{4}</br>Hora: \\d\\d:\\d\\d:\\d\\d</h3></p>"
      "<h1>Servidor de Aplicação Korvanta Mobile está ativo !</h1>");
  EXPECT_TRUE(std::regex_match(response.body, page)) << response.body;
}

TEST_F(ServerHttpTest, StatusLinesBodiesAndRouting) {
  struct Case {
    std::string method;
    std::string path;
    std::string status_line;
    std::string body;
    std::optional<std::string> allow;  // the Allow header of a 405
  };
  const Case cases[] = {
      {"GET", "//v1//index/", "HTTP/1.1 200 OK", "", {}},
      {"GET", "/v1/index?x=1", "HTTP/1.1 200 OK", "", {}},
      // The absolute form a proxy may send is served like its path.
      {"GET", "http://servidor:8160/v1/index?x=1", "HTTP/1.1 200 OK", "", {}},
      {"POST", "/v1/index", "HTTP/1.1 405 Method not allowed", "Method Not Allowed", "GET"},
      {"PUT", "/v1/index", "HTTP/1.1 405 Method not allowed", "Method Not Allowed", "GET"},
      {"GET", "/V1/INDEX", "HTTP/1.1 404 Not Found", "Not Found", {}},
      {"GET", "/v1/nada", "HTTP/1.1 404 Not Found", "Not Found", {}},
      {"GET", "http://servidor/v1/nada", "HTTP/1.1 404 Not Found", "Not Found", {}},
      {"GET", "/", "HTTP/1.1 404 Not Found", "Not Found", {}},
  };
  // Every answer carries the date it was made, as HTTP writes it.
  const std::regex date(
      R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
      R"(\d{4} \d\d:\d\d:\d\d GMT)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const HttpResponse response = Request(Port(), c.method, c.path, "", {{"Content-Type", "text/plain"}});
    EXPECT_EQ(response.status_line, c.status_line);
    if (!c.body.empty()) {
      EXPECT_EQ(response.body, c.body);
    }
    EXPECT_EQ(response.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(response.Header("Connection"), "close");
    EXPECT_EQ(response.Header("Content-Length"), std::to_string(response.body.size()));
    EXPECT_EQ(response.Header("Allow"), c.allow);
    EXPECT_TRUE(std::regex_match(response.Header("Date").value_or(""), date)) << response.raw;
  }
}

TEST_F(ServerHttpTest, AuthenticationOnEveryPath) {
  const std::string good = BasicAuth(kAuthUser, kAuthPassword);
  const std::string token = good.substr(6);
  struct Case {
    std::string name;
    std::string path;
    HeaderList headers;
    int status;
    std::string body;
    bool www_authenticate;
  };
  const Case cases[] = {
      {"none", "/v1/index", {}, 401, "Authorization not found", true},
      {"none on a path without a route", "/v1/nada", {}, 401, "Authorization not found", true},
      {"blank header", "/v1/index", {{"Authorization", "   "}}, 401, "Authorization not found", true},
      {"scheme in capitals", "/v1/index", {{"Authorization", "BASIC " + token}}, 200, "", false},
      {"scheme in small letters", "/v1/index", {{"Authorization", "basic " + token}}, 200, "", false},
      {"bearer", "/v1/index", {{"Authorization", "Bearer abc"}}, 401, "Invalid authorization type", false},
      {"wrong password",
       "/v1/index",
       {{"Authorization", BasicAuth(kAuthUser, "x")}},
       401,
       "Unauthorized",
       false},
      {"password in another case",
       "/v1/index",
       {{"Authorization", BasicAuth(kAuthUser, "S3NH@FORTE")}},
       401,
       "Unauthorized",
       false},
      {"wrong user",
       "/v1/index",
       {{"Authorization", BasicAuth("App", kAuthPassword)}},
       401,
       "Unauthorized",
       false},
      {"no colon",
       "/v1/index",
       {{"Authorization", "Basic YXBwczNuaEBGb3J0ZQ=="}},
       500,
       "List index out of bounds (1)",
       false},
      {"two colons",
       "/v1/index",
       {{"Authorization", BasicAuth(kAuthUser, std::string(kAuthPassword) + ":whatever")}},
       200,
       "",
       false},
      {"broken Base64", "/v1/index", {{"Authorization", "Basic !!!!"}}, 401, "Unauthorized", false},
      {"valid credentials, no route", "/v1/nada", {{"Authorization", good}}, 404, "Not Found", false},
      {"query parameter", "/v1/index?Authorization=Basic%20" + token, {}, 200, "", false},
      {"query parameter with plus", "/v1/index?x=1&Authorization=Basic+" + token, {}, 200, "", false},
      {"blank header, query parameter",
       "/v1/index?Authorization=Basic%20" + token,
       {{"Authorization", " "}},
       200,
       "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse response = Get(Port(), c.path, c.headers, Auth::kNone);
    EXPECT_EQ(response.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(response.body, c.body);
    }
    if (c.www_authenticate) {
      EXPECT_EQ(response.Header("WWW-Authenticate"), "Basic realm=\"Enter credentials\"");
    } else {
      EXPECT_EQ(response.HeaderCount("WWW-Authenticate"), 0u);
    }
  }
}

TEST_F(ServerHttpTest, JsonBodyStageRunsBeforeAuthentication) {
  struct Case {
    std::string method;
    std::string content_type;
    std::string body;
    int status;
    std::string text;
  };
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const Case cases[] = {
      {"POST", "application/json", "", 400, "Invalid JSON"},
      {"POST", "application/json", "{bad", 400, "Invalid JSON"},
      {"POST", "application/json; charset=utf-8", "{\"a\":1} x", 400, "Invalid JSON"},
      {"PUT", "application/json", "[", 400, "Invalid JSON"},
      {"PATCH", "application/json", "nul", 400, "Invalid JSON"},
      {"POST", "application/json", "{\"a\":\"\xC3\x28\"}", 400, "Invalid JSON"},  // not UTF-8
      {"POST", "text/plain", "{bad", 401, "Authorization not found"},
      {"POST", "Application/JSON", "{bad", 401, "Authorization not found"},
      {"GET", "application/json", "{bad", 401, "Authorization not found"},
      {"POST", "application/json", "{\"a\":1}", 401, "Authorization not found"},
      {"POST", "application/json", deep, 401, "Authorization not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.content_type + " " + c.body.substr(0, 20));
    const HttpResponse response =
        Request(Port(), c.method, "/v1/index", c.body, {{"Content-Type", c.content_type}}, Auth::kNone);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.text);
  }
}

TEST_F(ServerHttpTest, EveryAnswerClosesTheConnection) {
  // Two requests on one connection: one answer, then the server closes.
  RawConnection connection(Port());
  const std::string request = "GET /v1/index HTTP/1.1\r\nHost: x\r\n" + AuthorizationHeader() + "\r\n";
  connection.Send(request + request);
  const std::optional<std::string> received = connection.ReadUntilClosed(10s);
  ASSERT_TRUE(received.has_value());
  const HttpResponse response = Parse(*received);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.Header("Connection"), "close");
  EXPECT_EQ(received->find("HTTP/1.1", 1), std::string::npos);
}

// The server's open descriptors: number and what it names.
std::map<int, std::string> OpenDescriptors(pid_t pid) {
  std::map<int, std::string> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ignored;
    open[std::stoi(entry.path().filename().string())] =
        std::filesystem::read_symlink(entry, ignored).string();
  }
  return open;
}

std::size_t Sockets(const std::map<int, std::string>& open) {
  return static_cast<std::size_t>(std::count_if(
      open.begin(), open.end(), [](const auto& entry) { return entry.second.starts_with("socket:"); }));
}

TEST(ListenerTest, AConnectionThatCameWhileTheServerHadNoDescriptorLeftIsServedOnceOneIsFree) {
  ServerProcess server;
  server.Start();
  // Two connections that send nothing, held by the server.
  const std::size_t sockets = Sockets(OpenDescriptors(server.Pid()));
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 2; ++i)
    idle.push_back(std::make_unique<RawConnection>(server.Port()));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (Sockets(OpenDescriptors(server.Pid())) < sockets + 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  const std::map<int, std::string> open = OpenDescriptors(server.Pid());
  ASSERT_EQ(Sockets(open), sockets + 2);
  // A new descriptor takes the lowest free number, and none may reach the limit: with the limit at the
  // lowest free number, the server can open nothing more.
  int lowest_free = 0;
  while (open.contains(lowest_free))
    ++lowest_free;
  const rlimit files{static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
  ASSERT_EQ(prlimit(server.Pid(), RLIMIT_NOFILE, &files, nullptr), 0) << std::strerror(errno);

  // This one waits in the kernel's queue: the server cannot take it yet.
  RawConnection waiting(server.Port());
  ASSERT_TRUE(waiting.Send("GET /v1/index HTTP/1.1\r\nHost: x\r\n" + AuthorizationHeader() + "\r\n"));
  // Time for the server to try to take it and fail, before two descriptors are free again (the server
  // sees the two connections end and closes them).
  std::this_thread::sleep_for(300ms);
  idle.clear();
  const std::optional<std::string> received = waiting.ReadUntilClosed(10s);
  ASSERT_TRUE(received.has_value()) << "the waiting connection was never served";
  EXPECT_EQ(Parse(*received).status, 200);
}

TEST_F(ServerHttpTest, MalformedRequestsGetADefinedAnswer) {
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::string big_header = "X-Big: " + std::string(64 * 1024, 'a') + "\r\n";
  const Case cases[] = {
      {"not HTTP", "HELLO\r\n\r\n", 400},
      {"64 KB header", "GET /v1/index HTTP/1.1\r\nHost: x\r\n" + big_header + "\r\n", 431},
      {"64 KB URL", "GET /v1/" + std::string(64 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 431},
      {"bad chunk", "POST /v1/index HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"chunked body",
       "POST /v1/index HTTP/1.1\r\nHost: x\r\n" + AuthorizationHeader() +
           "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse response = Parse(SendRaw(Port(), c.request));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.Header("Connection"), "close");
  }
  // Still serving.
  EXPECT_EQ(Get(Port(), "/v1/index").status, 200);
}

TEST_F(ServerHttpTest, RoutesThatNeedTheDatabaseFailWithTheFailurePage) {
  // This server's database settings point where nothing listens.
  const HttpResponse response = Get(Port(), "/v1/fazenda", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(response.status_line, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(response.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(response.HeaderCount("Content-Encoding"), 0u);
  EXPECT_NE(response.body.find("Error 500: Internal Server Error"), std::string::npos);
  EXPECT_NE(response.body.find("/v1/fazenda"), std::string::npos);
  EXPECT_EQ(Get(Port(), "/v1/index").status, 200);
}

// The page is declared UTF-8: a byte that is not, from a path value such as %ff, shows as U+FFFD.
TEST_F(ServerHttpTest, TheFailurePageIsUtf8) {
  const HttpResponse response = Get(Port(), "/v1/acesso/usuario/%ff");
  EXPECT_EQ(response.status, 500);
  EXPECT_NE(response.body.find("<p>&#39;\xEF\xBF\xBD&#39; is not a valid integer value</p>"),
            std::string::npos)
      << response.body;
  EXPECT_EQ(response.body.find('\xFF'), std::string::npos);
}

// ---------------------------------------------------------------------------------------------------------
// Start-up

const std::string kAbortReport = "Operation aborted.\r\n";

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(StartupTest, FirstRunWithoutSettingsFile) {
  struct Case {
    std::string name;
    std::string input;
    bool writes_file;
  };
  const Case cases[] = {
      {"end of input cancels", "", false},
      {"cancel", "10.0.0.5\n\nC\n", false},
      {"save", "10.0.0.5\n\nG\n", true},
      {"empty host asked again, then saved", "\n10.0.0.5\nbanco\nG\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    const ServerProcess::RunResult result =
        ServerProcess::Run({.config_dir = folder.Path(), .write_settings = false}, c.input);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.stdout_text.find(
                  "Configuração com o servidor de dados não foi entrada.\nO sistema será fechado.\n"),
              std::string::npos)
        << result.stdout_text;
    EXPECT_TRUE(
        std::regex_search(result.stderr_text,
                          std::regex("^Exception EAbort in module ServidorKorvanta at [0-9A-F]{16}\\.\r\n")))
        << result.stderr_text;
    EXPECT_NE(result.stderr_text.find(kAbortReport), std::string::npos);
    const std::filesystem::path file = folder.Path() / "APPSRVKORVANTA.INI";
    EXPECT_EQ(std::filesystem::exists(file), c.writes_file);
    if (!c.writes_file) continue;
    EXPECT_NE(result.stdout_text.find("O sistema será fechado para que grave suas informações !"),
              std::string::npos);
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::string text = ReadFile(file);
    EXPECT_TRUE(std::regex_search(text, std::regex("PARAM01=([0-9A-F]{2})+\n"))) << text;
    EXPECT_NE(text.find("PARAM03=8160\n"), std::string::npos);
    if (c.input.find("banco") != std::string::npos) {
      const std::smatch match = [&] {
        std::smatch m;
        std::regex_search(text, m, std::regex("PARAM02=([0-9A-F]+)"));
        return m;
      }();
      EXPECT_EQ(SettingCipher("D", match[1].str(), kDefaultSettingsKey), "BANCO");
    }
  }
}

TEST(StartupTest, BadSettingsEndStartUpWithStatus1) {
  struct Case {
    std::string name;
    std::string port_text;
    std::map<std::string, std::optional<std::string>> env;
    std::string stderr_part;
  };
  const Case cases[] = {
      {"port text not a number", "80a", {}, "Exception EConvertError in module ServidorKorvanta at "},
      {"port text not a number, message", "80a", {}, "\r\n'80a' is not a valid integer value.\r\n"},
      {"auth user missing", "9", {{"KORVANTA_AUTH_USER", std::nullopt}}, "KORVANTA_AUTH_USER"},
      {"auth password missing", "9", {{"KORVANTA_AUTH_PASSWORD", std::nullopt}}, "KORVANTA_AUTH_PASSWORD"},
      {"offset out of range", "9", {{"KORVANTA_PASSWORD_OFFSET", "300"}}, "KORVANTA_PASSWORD_OFFSET"},
      // Credentials are split at the first colon: no request could present these.
      {"auth password holding a colon",
       "9",
       {{"KORVANTA_AUTH_PASSWORD", "s3nha:forte"}},
       "must not hold ':'"},
      {"auth user holding a colon", "9", {{"KORVANTA_AUTH_USER", "app:1"}}, "must not hold ':'"},
      {"memory budget not a number", "9", {{"KORVANTA_MEMORY_BUDGET", "512M"}}, "KORVANTA_MEMORY_BUDGET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    std::ofstream(folder.Path() / "APPSRVKORVANTA.INI")
        << "[APPSRVKORVANTA]\nPARAM01=" << SettingCipher("C", "127.0.0.1", kDefaultSettingsKey)
        << "\nPARAM02=" << SettingCipher("C", "dbtervanda", kDefaultSettingsKey)
        << "\nPARAM03=" << c.port_text << "\n";
    const ServerProcess::RunResult result =
        ServerProcess::Run({.env = c.env, .config_dir = folder.Path(), .write_settings = false});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.stderr_text.find(c.stderr_part), std::string::npos) << result.stderr_text;
    EXPECT_EQ(result.stdout_text.find("Servidor está rodando"), std::string::npos);
  }
}

TEST(StartupTest, ASettingThatDoesNotDecodeEndsStartUp) {
  TempDir folder;
  std::ofstream(folder.Path() / "APPSRVKORVANTA.INI")
      << "[APPSRVKORVANTA]\nPARAM01=ZZ\nPARAM02=\nPARAM03=9\n";
  const ServerProcess::RunResult result =
      ServerProcess::Run({.config_dir = folder.Path(), .write_settings = false});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.stderr_text.find("Exception EConvertError"), std::string::npos) << result.stderr_text;
}

TEST(StartupTest, PortInUseWaitsForEnterAndEndsWith0) {
  const int port = FreePort();
  UniqueFd blocker(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(blocker.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(blocker.Get(), 1), 0);
  const ServerProcess::RunResult result = ServerProcess::Run({.port_text = std::to_string(port)}, "\n");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_NE(result.stdout_text.find("EIdCouldNotBindSocket: Address already in use"), std::string::npos)
      << result.stdout_text;
}

// Whether the server could listen on `port`: a socket binds it on every address, as the server's does
// (address reuse on, so that a connection of an earlier server still closing does not count).
bool PortIsFree(int port) {
  const UniqueFd probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  const int on = 1;
  setsockopt(probe.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  return bind(probe.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

TEST(StartupTest, PortZeroOrNegativeListensOn8160) {
  for (const std::string text : {"0", "-3"}) {
    SCOPED_TRACE(text);
    // Only another program on this machine's port 8160 is a reason not to run it; any other failure to
    // start fails.
    if (!PortIsFree(8160)) GTEST_SKIP() << "port 8160 is taken on this machine";
    ServerProcess server({.port_text = text});
    server.Start();
    EXPECT_EQ(server.Port(), 8160);
  }
}

TEST(StartupTest, TerminationStopsListeningAndEndsWith0) {
  ServerProcess server;
  server.Start();
  ASSERT_EQ(Get(server.Port(), "/v1/index").status, 200);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(20s), 0);
  EXPECT_NE(server.Stdout().find("Servidor parou de rodar na porta " + std::to_string(server.Port())),
            std::string::npos);
}

TEST(StartupTest, SecretsComeFromFilesAndAreNeverPrinted) {
  TempDir secrets;
  std::ofstream(secrets.Path() / "password") << "outra-S3nha\n";
  ServerProcess server({.env = {{"KORVANTA_AUTH_PASSWORD", std::nullopt},
                                {"KORVANTA_AUTH_PASSWORD_FILE", (secrets.Path() / "password").string()}}});
  server.Start();
  EXPECT_EQ(Get(server.Port(), "/v1/index", {{"Authorization", BasicAuth(kAuthUser, "outra-S3nha")}}).status,
            200);
  EXPECT_EQ(Get(server.Port(), "/v1/index").status, 401);
  EXPECT_EQ(Get(server.Port(), "/v1/fazenda").status, 401);
  server.Signal(SIGTERM);
  server.WaitExit(20s);
  for (const std::string& output : {server.Stdout(), server.Stderr()}) {
    EXPECT_EQ(output.find("outra-S3nha"), std::string::npos);
    EXPECT_EQ(output.find("127.0.0.1"), std::string::npos);
  }
}

TEST(StartupTest, CommandLine) {
  TempDir folder;
  const ServerProcess::RunResult configured =
      ServerProcess::Run({.config_dir = folder.Path(),
                          .write_settings = false,
                          .args = {"--configure", "--host", "db.fazenda", "--database", "DBTERVANDA"}});
  EXPECT_EQ(configured.exit_status, 0) << configured.stderr_text;
  const std::string text = ReadFile(folder.Path() / "APPSRVKORVANTA.INI");
  std::smatch match;
  ASSERT_TRUE(
      std::regex_search(text, match, std::regex("PARAM01=([0-9A-F]+)\nPARAM02=([0-9A-F]+)\nPARAM03=8160")))
      << text;
  EXPECT_EQ(SettingCipher("D", match[1].str(), kDefaultSettingsKey), "db.fazenda");
  EXPECT_EQ(SettingCipher("D", match[2].str(), kDefaultSettingsKey), "DBTERVANDA");
}

TEST(StartupTest, VersionHelpAndUnknownOptions) {
  const ServerProcess::RunResult version =
      ServerProcess::Run({.write_settings = false, .args = {"--version"}});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.stdout_text, "ServidorKorvanta " KORVANTA_PROJECT_VERSION "\n");
  EXPECT_EQ(version.stderr_text, "");

  // The usage line, every option with what it does, and where the settings come from.
  const ServerProcess::RunResult help = ServerProcess::Run({.write_settings = false, .args = {"--help"}});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.stderr_text, "");
  EXPECT_TRUE(help.stdout_text.starts_with("Usage: ServidorKorvanta [options]:\n")) << help.stdout_text;
  const std::pair<const char*, const char*> options[] = {
      {"--help", "show this help and exit"},
      {"--version", "show the version and exit"},
      {"--configure", "write the settings file from --host and --database"},
      {"--host arg", "database server host, for --configure"},
      {"--database arg", "database name, for --configure"},
      {"--routes", "print the routes served"},
  };
  for (const auto& [option, what] : options) {
    EXPECT_TRUE(std::regex_search(help.stdout_text, std::regex("\n  " + std::string(option) + " +" + what)))
        << option << " missing in:\n"
        << help.stdout_text;
  }
  EXPECT_TRUE(help.stdout_text.ends_with(
      "\nSettings come from APPSRVKORVANTA.INI and KORVANTA_* environment variables;\nsee the README.\n"))
      << help.stdout_text;

  // An unknown option: the reason and the usage on standard error, nothing started.
  const ServerProcess::RunResult bogus = ServerProcess::Run({.write_settings = false, .args = {"--bogus"}});
  EXPECT_EQ(bogus.exit_status, 2);
  EXPECT_EQ(bogus.stdout_text, "");
  EXPECT_TRUE(bogus.stderr_text.starts_with("ServidorKorvanta: unrecognised option '--bogus'\n"))
      << bogus.stderr_text;
  EXPECT_NE(bogus.stderr_text.find("Usage: ServidorKorvanta [options]"), std::string::npos)
      << bogus.stderr_text;
}

}  // namespace
}  // namespace korvanta::test
