#include "app/Startup.h"

#include <malloc.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/program_options.hpp>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "common/Formats.h"
#include "common/MemoryAccount.h"
#include "controllers/Controllers.acesso.h"
#include "controllers/Controllers.geral.h"
#include "controllers/Controllers.lancamento.h"
#include "controllers/Controllers.ocorrencia.h"
#include "controllers/StatusPage.h"
#include "db/Database.h"
#include "db/DatabaseReporter.h"
#include "server/Environment.h"
#include "server/Listener.h"
#include "server/Observe.h"
#include "server/OperatorListener.h"
#include "server/SettingCipher.h"
#include "server/Settings.h"
#include "server/Spool.h"
#include "server/Systemd.h"

// The settings folder a build was made for when KORVANTA_CONFIG_DIR is not set; empty: the program's folder.
#ifndef KORVANTA_DEFAULT_CONFIG_DIR
#define KORVANTA_DEFAULT_CONFIG_DIR ""
#endif

namespace korvanta {

namespace {

namespace po = boost::program_options;

// An ending of start-up with exit status 1, reported on standard error.
class StartupAbort : public Error {
 public:
  StartupAbort() : Error("EAbort", "Operation aborted") {}
};

void PrintLine(const std::string& text) {
  std::cout << text << '\n' << std::flush;
}

std::string ProgramName() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? "ServidorKorvanta" : self.filename().string();
}

std::filesystem::path ProgramFolder() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::current_path() : self.parent_path();
}

// "Exception EAbort in module ServidorKorvanta at 00000000004A1B2C.\r\nOperation aborted.\r\n"
void ReportEndingError(const Error& error) {
  std::string message = error.what();
  if (message.empty() || message.back() != '.') message += '.';
  std::fprintf(stderr, "Exception %s in module %s at %016" PRIXPTR ".\r\n%s\r\n\n", error.Kind().c_str(),
               ProgramName().c_str(), reinterpret_cast<uintptr_t>(&ReportEndingError), message.c_str());
  std::fflush(stderr);
}

std::string SettingsKey(const DeploymentSettings& deployment) {
  if (deployment.settings_key.empty()) return std::string(kDefaultSettingsKey);
  for (char c : deployment.settings_key)
    if (c < ' ' || c > '~') throw Error("ESettingsError", "KORVANTA_SETTINGS_KEY must be printable ASCII");
  return deployment.settings_key;
}

// The folder of the settings file: $KORVANTA_CONFIG_DIR; else the folder a build was made for (the Debian
// package's /etc/servidor-korvanta); else the program's own folder.
std::filesystem::path SettingsFolder(const DeploymentSettings& deployment) {
  if (!deployment.config_dir.empty()) return deployment.config_dir;
  if (!std::string_view(KORVANTA_DEFAULT_CONFIG_DIR).empty()) return KORVANTA_DEFAULT_CONFIG_DIR;
  return ProgramFolder();
}

// The database layer's reports go to the server's observer through this: neither room knows the other.
class ObserverReporter final : public DatabaseReporter {
 public:
  explicit ObserverReporter(const Observer& observer) : observer_(observer) {}

  void GuardFailure(const std::exception& error, std::string_view failure_text) const noexcept override {
    observer_.GuardFailure(error, failure_text);
  }
  void Connected(double seconds, bool connected) const noexcept override {
    observer_.DatabaseConnect(seconds, connected);
  }

 private:
  const Observer& observer_;
};

// Registers the one connection definition every service operation connects with; its rows count against
// `memory`, and what it does is told to `reporter`. It does not contact the database.
void DefineServerConnection(const ServerSettings& settings, const DeploymentSettings& deployment,
                            MemoryAccount& memory, const DatabaseReporter& reporter) {
  ConnectionDefinition definition;
  definition.name = std::string(CONEXAO_SERVIDOR_DBTERVANDA);
  definition.server = settings.host;
  definition.database = settings.database;
  definition.user_name = deployment.db_user;
  definition.password = deployment.db_password;
  definition.port = std::to_string(deployment.db_port);
  definition.connect_timeout_seconds = deployment.db_connect_timeout;
  definition.statement_timeout_seconds = deployment.db_statement_timeout;
  definition.memory = &memory;
  definition.reporter = &reporter;
  RegisterConnectionDefinition(std::move(definition));
  ConfigureConnectionPool(
      {.size = deployment.db_pool_size, .idle = std::chrono::seconds(deployment.db_pool_idle_seconds)});
}

// Where large answers wait for their readers: the setting, else the service manager's cache directory,
// else /var/tmp.
std::filesystem::path SpoolDirectory(const DeploymentSettings& deployment) {
  if (!deployment.spool_dir.empty()) return deployment.spool_dir;
  if (const char* cache = std::getenv("CACHE_DIRECTORY"); cache != nullptr && *cache != '\0') {
    const std::string first(cache, std::strcspn(cache, ":"));  // the first of several
    return first;
  }
  return "/var/tmp";
}

// The route table in the order start-up fills it: the status page (Controllers::RegisterStatusPage), then
// the four route groups. Start-up registers the connection definition between the two.
void RegisterRouteGroups(Router& router, int password_offset) {
  Controllers::acesso::Registry(router, password_offset);
  Controllers::geral::Registry(router);
  Controllers::ocorrencia::Registry(router);
  Controllers::lancamento::Registry(router);
}

// One line per route, "GET /v1/acesso/usuario/:codusu", in the order of registration, so that tools and
// the API description can be checked against what the server really serves.
int PrintRoutes() {
  Router router;
  RegisterRoutes(router);
  for (const Router::RouteInfo& route : router.Routes()) {
    const std::string_view pattern = route.pattern;
    std::cout << route.method << ' ' << (pattern.starts_with('/') ? "" : "/") << pattern << '\n';
  }
  std::cout << std::flush;
  return 0;
}

int Configure(const po::variables_map& options, const DeploymentSettings& deployment) {
  if (!options.count("host") || !options.count("database")) {
    std::cerr << "ServidorKorvanta: --configure needs --host and --database\n";
    return 2;
  }
  ServerSettings settings;
  settings.host = options["host"].as<std::string>();
  settings.database = options["database"].as<std::string>();
  if (settings.host.empty() || settings.database.empty()) {
    std::cerr << "ServidorKorvanta: --host and --database must not be empty\n";
    return 2;
  }
  const std::filesystem::path file = SettingsFilePath(SettingsFolder(deployment));
  WriteSettings(file, SettingsKey(deployment), settings);
  PrintLine("Configuração gravada em " + file.string());
  return 0;
}

// The Basic pair every request presents must be one a request can present; when it is not, says so on
// standard error and gives false.
bool BasicPairPresentable(const DeploymentSettings& deployment) {
  if (deployment.auth_user.empty() || deployment.auth_password.empty()) {
    std::cerr
        << "ServidorKorvanta: KORVANTA_AUTH_USER and KORVANTA_AUTH_PASSWORD (or their _FILE forms) must "
           "name the Basic-authentication pair every request presents\n";
    return false;
  }
  // No request can present a user or password holding ':': the pair is split at the first colon.
  if (deployment.auth_user.find(':') != std::string::npos ||
      deployment.auth_password.find(':') != std::string::npos) {
    std::cerr << "ServidorKorvanta: KORVANTA_AUTH_USER and KORVANTA_AUTH_PASSWORD must not hold ':' (Basic "
                 "credentials are split at the first colon, so no request could present them)\n";
    return false;
  }
  return true;
}

// What operators see: failure and access lines, the counters. The listener, the pipeline and the
// operators' listener are handed the observer; the database layer reports to it through ObserverReporter.
Observer MakeObserver(const DeploymentSettings& deployment) {
  return Observer({.failure_log = deployment.failure_log,
                   .access_log = deployment.access_log,
                   .metrics = deployment.metrics_port > 0,
                   .journal = std::getenv("JOURNAL_STREAM") != nullptr});
}

// The port of the settings file; 0 or less: the default port. Throws ConvertError when it is no number.
int ListenPort(const ServerSettings& settings) {
  int port = 0;
  try {
    port = ParseInteger(settings.port);
  } catch (const ConvertError&) {
    throw ConvertError("'" + settings.port + "' is not a valid integer value");
  }
  return port > 0 ? port : kDefaultPort;
}

// The listener that cannot start: one line, then wait for the operator's Enter (end of input counts).
void CannotListen(const std::string& kind, const std::string& message) {
  PrintLine(kind + ": " + message);
  std::string line;
  std::getline(std::cin, line);
}

// Under socket activation the service manager holds the port (arrivals wait in its queue across a
// restart) and hands the listening socket over; otherwise the server binds `port` itself. Gives the port
// served, or nothing when it cannot be bound (the operator has been told).
std::optional<int> OpenListener(Listener& listener, int port) {
  if (const std::optional<int> handed_over = HandedOverListenSocket()) {
    listener.Adopt(*handed_over);
    return listener.Port();
  }
  try {
    listener.Open();
  } catch (const boost::system::system_error& error) {
    CannotListen("EIdCouldNotBindSocket", error.code().message());
    return std::nullopt;
  }
  return port;
}

// The operators' listener (the metrics and the database's readiness) on the listener's socket thread, when
// KORVANTA_METRICS_PORT asks for one. When its address is no IP address or it cannot open, says so on
// standard error and gives false.
bool StartOperatorListener(std::optional<OperatorListener>& operators, Listener& listener,
                           const Observer& observer, const DeploymentSettings& deployment) {
  if (deployment.metrics_port <= 0) return true;
  boost::system::error_code bad_address;
  const auto address = boost::asio::ip::make_address(deployment.metrics_address, bad_address);
  if (bad_address) {
    std::cerr << "ServidorKorvanta: KORVANTA_METRICS_ADDRESS is not an IP address: "
              << deployment.metrics_address << "\n";
    return false;
  }
  operators.emplace(
      listener.Context(),
      boost::asio::ip::tcp::endpoint(address, static_cast<unsigned short>(deployment.metrics_port)), observer,
      OperatorListener::Hooks{.database_answers = [] { return DatabaseAnswers(std::chrono::seconds(2)); },
                              .gauges =
                                  [&listener] {
                                    const ConnectionPoolStats pool = ConnectionPoolNow();
                                    return Gauges{.requests_in_progress = listener.InProgress(),
                                                  .requests_waiting = listener.Waiting(),
                                                  .db_connections_open = pool.open,
                                                  .db_connections_idle = pool.idle};
                                  }});
  try {
    operators->Open();
  } catch (const boost::system::system_error& error) {
    std::cerr << "ServidorKorvanta: the metrics listener cannot open " << deployment.metrics_address << ":"
              << deployment.metrics_port << ": " << error.code().message() << "\n";
    return false;
  }
  return true;
}

// Says the server runs on `port` and serves until SIGTERM or SIGINT; then the kept database connections go
// and it says it stopped.
void ServeUntilSignal(Listener& listener, OperatorListener* operators, int port) {
  // SIGTERM and SIGINT stop accepting: requests waiting for their turn get the refusal text, connections
  // still sending and lists in progress get KORVANTA_STOP_DRAIN seconds, uploads run to their end; then
  // the process ends. Caught before the server says it runs, so that a stop asked for at once is graceful.
  boost::asio::steady_timer watchdog(listener.Context());
  boost::asio::signal_set signals(listener.Context(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& error, int) {
    if (error) return;
    NotifyStopping();
    watchdog.cancel();
    if (operators != nullptr) operators->Stop();
    listener.Stop();
  });

  PrintLine("Servidor está rodando na porta " + std::to_string(port));
  NotifyReady();

  // Under a systemd watchdog, the socket thread tells it that it is alive at half the interval, so a
  // stuck event loop gets the service restarted.
  const std::chrono::microseconds watchdog_period = WatchdogPeriod();
  std::function<void(const boost::system::error_code&)> beat = [&](const boost::system::error_code& error) {
    if (error) return;
    NotifyWatchdog();
    watchdog.expires_after(watchdog_period);
    watchdog.async_wait(beat);
  };
  if (watchdog_period.count() > 0) beat({});
  listener.Run();
  // Answered all: the kept database connections go too.
  CloseConnectionPool();
  PrintLine("Servidor parou de rodar na porta " + std::to_string(port));
}

// Serves until SIGTERM or SIGINT; returns the exit status.
int Serve(const ServerSettings& settings, const DeploymentSettings& deployment) {
  if (!BasicPairPresentable(deployment)) return 1;
  // Large buffers (request bodies, answers of long lists, photos) are mapped on their own and go back to
  // the system when freed, instead of staying in the heap of whichever thread freed them last.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  const Observer observer = MakeObserver(deployment);
  const ObserverReporter reporter(observer);
  // The memory the server holds for requests (bodies, rows, answers), within one budget.
  MemoryAccount memory(static_cast<std::int64_t>(deployment.memory_budget),
                       std::chrono::seconds(deployment.memory_wait));

  Router router;
  const Pipeline pipeline(router, Credentials(deployment.auth_user, deployment.auth_password), observer,
                          &memory);
  Controllers::RegisterStatusPage(router);
  DefineServerConnection(settings, deployment, memory, reporter);
  RegisterRouteGroups(router, deployment.password_offset);

  const int port = ListenPort(settings);
  if (port > 65535) {
    CannotListen("EIdSocketError", "Port " + std::to_string(port) + " is out of range");
    return 0;
  }
  const ListenerSettings listener_settings =
      ListenerSettingsFrom(deployment, static_cast<unsigned short>(port));
  // Large answers wait for their readers on disk.
  std::optional<Spool> spool;
  if (deployment.spool_max > 0)
    spool.emplace(SpoolDirectory(deployment), deployment.spool_max, deployment.spool_above);
  Listener listener(pipeline, observer, listener_settings, memory, spool ? &*spool : nullptr);
  const std::optional<int> served = OpenListener(listener, port);
  if (!served) return 0;
  std::optional<OperatorListener> operators;
  if (!StartOperatorListener(operators, listener, observer, deployment)) return 1;
  ServeUntilSignal(listener, operators ? &*operators : nullptr, *served);
  return 0;
}

}  // namespace

void RegisterRoutes(Router& router, int password_offset) {
  Controllers::RegisterStatusPage(router);
  RegisterRouteGroups(router, password_offset);
}

int RunServer(int argc, char** argv) {
  po::options_description description("Usage: ServidorKorvanta [options]");
  description.add_options()("help", "show this help and exit")("version", "show the version and exit")(
      "configure", "write the settings file from --host and --database, then exit")(
      "host", po::value<std::string>(), "database server host, for --configure")(
      "database", po::value<std::string>(), "database name, for --configure")(
      "routes", "print the routes served, one \"METHOD /path\" a line, then exit");
  po::variables_map options;
  try {
    po::store(po::parse_command_line(argc, argv, description), options);
    po::notify(options);
  } catch (const po::error& error) {
    std::cerr << "ServidorKorvanta: " << error.what() << "\n" << description;
    return 2;
  }
  if (options.count("help")) {
    std::cout << description
              << "\nSettings come from APPSRVKORVANTA.INI and KORVANTA_* environment variables;\n"
                 "see the README.\n";
    return 0;
  }
  if (options.count("version")) {
    std::cout << "ServidorKorvanta " << KORVANTA_VERSION << "\n";
    return 0;
  }
  if (options.count("routes")) return PrintRoutes();

  try {
    const DeploymentSettings deployment = ReadDeploymentSettings();
    if (options.count("configure")) return Configure(options, deployment);

    ServerSettings settings;
    if (!LoadOrCreateSettings(SettingsFilePath(SettingsFolder(deployment)), SettingsKey(deployment), settings,
                              std::cin, std::cout)) {
      PrintLine("Configuração com o servidor de dados não foi entrada.");
      PrintLine("O sistema será fechado.");
      throw StartupAbort();
    }
    SetRegional(deployment.locale.empty() ? RegionalSettings::Brazilian()
                                          : RegionalSettings::FromLocale(deployment.locale));
    return Serve(settings, deployment);
  } catch (const Error& error) {
    std::cout << std::flush;
    ReportEndingError(error);
    return 1;
  }
}

}  // namespace korvanta
