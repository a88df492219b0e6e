#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/Credentials.h"
#include "support/Process.h"

namespace korvanta::test {

// The real ServidorKorvanta binary, started for one test with a clean environment:
//   PATH, LANG=C.UTF-8, TZ (when set here), KORVANTA_CONFIG_DIR, KORVANTA_AUTH_USER / KORVANTA_AUTH_PASSWORD
//   (kAuthUser / kAuthPassword), KORVANTA_PASSWORD_OFFSET (kPasswordOffset), KORVANTA_DB_USER /
//   KORVANTA_DB_PASSWORD / KORVANTA_DB_PORT, the sanitizers' *SAN_OPTIONS of this process,
//   KORVANTA_SPOOL_ABOVE when this process has KORVANTA_TEST_SPOOL_ABOVE,
//   KORVANTA_DB_POOL_SIZE (and an idle limit of 2 s) when this process has KORVANTA_TEST_DB_POOL_SIZE,
//   then Options::env on top.
// Its stdout and stderr are captured through pipes that a thread drains.
//
//   ServerProcess server({.database = true});
//   server.Start();
//   HttpResponse answer = Get(server.Port(), "/v1/fazenda");
class ServerProcess {
 public:
  struct Options {
    // Start PgCluster::Shared() and hand its login role, password and port to the server. Without it the
    // database settings point at a port where nothing listens, so every database call fails.
    bool database = false;
    // Variables added to or replacing the defaults above; nullopt removes one.
    std::map<std::string, std::optional<std::string>> env{};
    // Settings folder exported as KORVANTA_CONFIG_DIR; a fresh temporary folder (removed afterwards) when
    // not given.
    std::optional<std::filesystem::path> config_dir{};
    // Write the settings file first, by running the binary with --configure --host H --database D, then
    // setting PARAM03 to port_text.
    bool write_settings = true;
    std::string settings_host = "127.0.0.1";
    std::string settings_database = "dbtervanda";
    // PARAM03 text; when not given, a free port.
    std::optional<std::string> port_text{};
    // Further command-line arguments.
    std::vector<std::string> args{};
    // A listening socket handed over as a service manager does (socket activation): descriptor 3 of the
    // server, with LISTEN_FDS=1 and LISTEN_PID its own pid. Never descriptor 3 of this process.
    int listen_socket = -1;
    // Fed to the server's stdin, which is then closed (so an empty text is an immediate end of input).
    std::string stdin_text{};
    std::filesystem::path binary = Binary();
  };

  struct RunResult {
    int exit_status = -1;  // -1: still running when the time was up (then it was killed)
    std::string stdout_text{};
    std::string stderr_text{};
  };

  ServerProcess();
  explicit ServerProcess(Options options);
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  // SIGTERM, then SIGKILL after 10 s; removes the temporary settings folder.
  ~ServerProcess();

  // Prepares the settings, starts the binary and waits up to 20 s for the stdout line
  // "Servidor está rodando na porta N". Throws std::runtime_error with the captured stdout and stderr when
  // the process ends first or the time passes (gtest reports it as a failure of the test).
  void Start();

  // Runs the binary to its end (start-up tests): exit status, stdout and stderr. `stdin_text`, when given,
  // replaces Options::stdin_text.
  static RunResult Run(Options options, std::optional<std::string> stdin_text = std::nullopt,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // The port the server reported as listening (0 before that).
  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;
  void Signal(int signal_number);
  // Exit code once the process has ended (128 + signal number when a signal ended it), -1 when it still
  // runs after `timeout`.
  int WaitExit(std::chrono::milliseconds timeout);

  const std::filesystem::path& ConfigDir() const { return config_dir_; }
  std::filesystem::path SettingsFile() const { return config_dir_ / "APPSRVKORVANTA.INI"; }
  const Environment& Env() const { return env_; }

  static std::filesystem::path Binary();

 private:
  void Prepare();
  void WriteSettings();
  void Launch();
  void ReadOutput();
  void WriteInput();
  void RecordExit(int status);
  std::string Describe() const;

  Options options_;
  std::optional<TempDir> owned_config_dir_;
  std::filesystem::path config_dir_;
  Environment env_;
  pid_t pid_ = -1;
  int port_ = 0;

  UniqueFd stdin_pipe_;
  UniqueFd stdout_pipe_;
  UniqueFd stderr_pipe_;
  std::thread reader_;
  std::thread writer_;
  std::atomic<bool> exited_{false};

  mutable std::mutex mutex_;
  std::condition_variable output_changed_;
  std::string stdout_;
  std::string stderr_;
  std::optional<int> exit_status_;
};

}  // namespace korvanta::test
