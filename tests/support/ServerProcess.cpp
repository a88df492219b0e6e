/*
 * Runs the server binary as a child process with its own settings and environment and captures
 * what it prints. Launch calls Prepare, spawns the child and starts two threads, one that writes
 * its stdin and one that gathers stdout and stderr. Start then waits for the listening line, while
 * Run waits for the process to end. The captured texts are shared with the reader thread under
 * mutex_. WaitExit reaps the child and joins both threads, so it must not be called with that
 * mutex held.
 */
#include "support/ServerProcess.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "support/PgCluster.h"

#ifndef KORVANTA_BINARY
#error "KORVANTA_BINARY must name the ServidorKorvanta binary"
#endif

namespace korvanta::test {

namespace {

// Has to match the server's output byte for byte, trailing blank included, because the port number
// is read from right behind it.
constexpr std::string_view kListening = "Servidor está rodando na porta ";
constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr auto kStopTimeout = std::chrono::seconds(10);

// The port of the first "Servidor está rodando na porta N" line in `text`, once the line is complete.
std::optional<int> ListeningPort(const std::string& text) {
  const auto start = text.find(kListening);
  if (start == std::string::npos) return std::nullopt;
  const auto digits = start + kListening.size();
  const auto end = text.find('\n', digits);
  // A read can stop in the middle of the number: the 80 of 8080 would pass for a port, so the line
  // break must have arrived first.
  if (end == std::string::npos) return std::nullopt;
  // stoi throws on text that is no number or does not fit an int; both count as no port.
  try {
    return std::stoi(text.substr(digits, end - digits));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Sets PARAM03 to `port_text` in the settings file, keeping everything else as the server wrote it.
std::string WithPort(const std::string& settings, const std::string& port_text) {
  std::string result;
  bool replaced = false;
  std::size_t position = 0;
  while (position < settings.size()) {
    auto end = settings.find('\n', position);
    const bool has_newline = end != std::string::npos;
    if (!has_newline) end = settings.size();
    std::string line = settings.substr(position, end - position);
    // Line ends stay as they were: `PARAM03 = 1` with a carriage return becomes `PARAM03=8080`
    // with one.
    const bool carriage_return = !line.empty() && line.back() == '\r';
    const auto key_start = line.find_first_not_of(" \t");
    const auto equals = line.find('=');
    // Passes over lines without an equals sign or with nothing before it, so the key below has at
    // least one character that is not blank.
    if (key_start != std::string::npos && equals != std::string::npos && equals > key_start) {
      std::string key = line.substr(key_start, equals - key_start);
      key.erase(key.find_last_not_of(" \t") + 1);
      if (key == "PARAM03") {
        line = "PARAM03=" + port_text + (carriage_return ? "\r" : "");
        replaced = true;
      }
    }
    result += line;
    if (has_newline) result += '\n';
    // For a last line without a newline this lands one past the size, which ends the loop.
    position = end + 1;
  }
  if (!replaced) throw std::runtime_error("the settings file has no PARAM03 line:\n" + settings);
  return result;
}

}  // namespace

std::filesystem::path ServerProcess::Binary() {
  return KORVANTA_BINARY;
}

ServerProcess::ServerProcess() : ServerProcess(Options{}) {}

ServerProcess::ServerProcess(Options options) : options_(std::move(options)) {}

ServerProcess::~ServerProcess() {
  if (pid_ > 0 && !exit_status_) {
    ::kill(pid_, SIGTERM);
    // -1 means still running after 10 s, and only then is the server killed.
    if (WaitExit(kStopTimeout) == -1) {
      ::kill(pid_, SIGKILL);
      WaitExit(kStopTimeout);
    }
  }
  // Lets the reader stop even when no exit was recorded. Both threads have to be joined here,
  // since destroying a joinable std::thread ends the program.
  exited_ = true;
  if (writer_.joinable()) writer_.join();
  if (reader_.joinable()) reader_.join();
}

void ServerProcess::Prepare() {
  if (options_.config_dir) {
    config_dir_ = *options_.config_dir;
    std::filesystem::create_directories(config_dir_);
  } else {
    owned_config_dir_.emplace("korvanta-config-");
    config_dir_ = owned_config_dir_->Path();
  }

  // Variables of the test run are taken over by name, one at a time, instead of handing on the
  // whole environment.
  const Environment outer = CurrentEnvironment();
  SetVariable(env_, "PATH", FindVariable(outer, "PATH").value_or("/usr/local/bin:/usr/bin:/bin"));
  SetVariable(env_, "LANG", "C.UTF-8");
  SetVariable(env_, "TZ", FindVariable(outer, "TZ"));
  SetVariable(env_, "KORVANTA_CONFIG_DIR", config_dir_.string());
  SetVariable(env_, "KORVANTA_AUTH_USER", std::string(kAuthUser));
  SetVariable(env_, "KORVANTA_AUTH_PASSWORD", std::string(kAuthPassword));
  SetVariable(env_, "KORVANTA_PASSWORD_OFFSET", std::to_string(kPasswordOffset));
  // A sanitizer build of the server reports where the test run says (scripts/test --sanitize).
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (auto value = FindVariable(outer, name)) SetVariable(env_, name, value);
  }
  if (options_.database) {
    PgCluster& cluster = PgCluster::Shared();
    SetVariable(env_, "KORVANTA_DB_USER", cluster.User());
    SetVariable(env_, "KORVANTA_DB_PASSWORD", cluster.Password());
    SetVariable(env_, "KORVANTA_DB_PORT", std::to_string(cluster.Port()));
  } else {
    SetVariable(env_, "KORVANTA_DB_USER", "korvanta");
    SetVariable(env_, "KORVANTA_DB_PASSWORD", "no-database");
    // FreePort picks a port that nothing listens on, so the server finds no database there.
    SetVariable(env_, "KORVANTA_DB_PORT", std::to_string(FreePort()));
  }
  // The route tests run a second time with database connections reused (tests/CMakeLists.txt); kept ones
  // are closed after 2 s idle, so that tests counting sessions see them go.
  if (auto pool_size = FindVariable(outer, "KORVANTA_TEST_DB_POOL_SIZE")) {
    SetVariable(env_, "KORVANTA_DB_POOL_SIZE", pool_size);
    SetVariable(env_, "KORVANTA_DB_POOL_IDLE_SECONDS", "2");
  }
  // ... and with every answer over 1 KiB sent from its file on disk, so that the golden answers are read
  // through that way too.
  if (auto spool_above = FindVariable(outer, "KORVANTA_TEST_SPOOL_ABOVE"))
    SetVariable(env_, "KORVANTA_SPOOL_ABOVE", spool_above);
  // Applied last so that a test's own values replace those set above.
  for (const auto& [name, value] : options_.env)
    SetVariable(env_, name, value);

  // Needs the finished env_, because the configuring run gets the same environment as the server.
  if (options_.write_settings) WriteSettings();
}

// Lets the binary write its own settings file and then changes only the port in it. RunChecked
// throws when that run fails, so Launch never gets as far as starting the server.
void ServerProcess::WriteSettings() {
  SpawnRequest request;
  request.argv = {options_.binary.string(), "--configure", "--host",
                  options_.settings_host,   "--database",  options_.settings_database};
  request.env = env_;
  request.cwd = config_dir_;
  RunChecked(request, kStartTimeout);

  // Stays text throughout, so a test can also put in a value that is not a number.
  const std::string port_text = options_.port_text.value_or(std::to_string(FreePort()));
  const auto file = SettingsFile();
  WriteFile(file, WithPort(ReadFile(file), port_text));
}

void ServerProcess::Launch() {
  Prepare();
  SpawnRequest request;
  request.argv = {options_.binary.string()};
  request.argv.insert(request.argv.end(), options_.args.begin(), options_.args.end());
  request.env = env_;
  // For program P with argument A the command becomes /bin/sh -c script P A, which makes P the
  // script's $0 and A its "$@". exec keeps the pid, so the value of $$ still holds for the server.
  if (options_.listen_socket >= 0) {
    // LISTEN_PID must be the server's own pid: a shell learns it and becomes the server.
    request.argv.insert(request.argv.begin(), {"/bin/sh", "-c", "export LISTEN_PID=$$; exec \"$0\" \"$@\""});
    // Changes the request's copy of the environment; env_ stays as Prepare left it.
    SetVariable(*request.env, "LISTEN_FDS", "1");
    request.fd3 = options_.listen_socket;
  }
  request.cwd = config_dir_;
  request.pipe_stdin = true;
  SpawnedChild child = Spawn(request);
  pid_ = child.pid;
  stdin_pipe_ = std::move(child.stdin_pipe);
  stdout_pipe_ = std::move(child.stdout_pipe);
  stderr_pipe_ = std::move(child.stderr_pipe);
  // The threads start after the pipe members are in place, because they use them without a lock.
  writer_ = std::thread([this] { WriteInput(); });
  reader_ = std::thread([this] { ReadOutput(); });
}

void ServerProcess::Start() {
  Launch();
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (auto port = ListeningPort(stdout_)) {
      port_ = *port;
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    // Gives up the mutex while waiting, so the reader can append. The limit of 100 ms makes the
    // loop notice a server that ends without printing anything.
    output_changed_.wait_for(lock, std::chrono::milliseconds(100));
    // WaitExit may join the reader, which needs this mutex to store its last output; holding it
    // here would deadlock.
    lock.unlock();
    const bool ended = WaitExit(std::chrono::milliseconds(0)) != -1;
    lock.lock();
    if (ended) {
      // Recording the exit has joined the reader, so a listening line printed just before the end
      // may only now be in stdout_.
      if (auto port = ListeningPort(stdout_)) {
        port_ = *port;
        return;
      }
      // Describe takes the mutex itself, so it has to be free by then.
      lock.unlock();
      throw std::runtime_error("ServidorKorvanta ended with exit status " + std::to_string(*exit_status_) +
                               " before it was listening\n" + Describe());
    }
  }
  lock.unlock();
  throw std::runtime_error("ServidorKorvanta did not report listening within 20 s\n" + Describe());
}

ServerProcess::RunResult ServerProcess::Run(Options options, std::optional<std::string> stdin_text,
                                            std::chrono::milliseconds timeout) {
  if (stdin_text) options.stdin_text = std::move(*stdin_text);
  ServerProcess process(std::move(options));
  process.Launch();
  RunResult result;
  result.exit_status = process.WaitExit(timeout);
  // A run that exceeds `timeout` is killed and reported as -1, not as the 137 that SIGKILL gives
  // in WaitChild.
  if (result.exit_status == -1) {
    ::kill(process.pid_, SIGKILL);
    process.WaitExit(kStopTimeout);
    result.exit_status = -1;
  }
  result.stdout_text = process.Stdout();
  result.stderr_text = process.Stderr();
  return result;
}

std::string ServerProcess::Stdout() const {
  std::lock_guard lock(mutex_);
  return stdout_;
}

std::string ServerProcess::Stderr() const {
  std::lock_guard lock(mutex_);
  return stderr_;
}

void ServerProcess::Signal(int signal_number) {
  // Leaves a reaped child alone, since the kernel may have given its pid to another process.
  if (pid_ > 0 && !exit_status_) ::kill(pid_, signal_number);
}

int ServerProcess::WaitExit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the recorded status.
  if (exit_status_) return *exit_status_;
  // A process that was never launched gives -1, the same as one still running.
  if (pid_ <= 0) return -1;
  auto status = WaitChild(pid_, timeout);
  if (!status) return -1;
  RecordExit(*status);
  return *status;
}

void ServerProcess::RecordExit(int status) {
  {
    // The lock ends with this block, before the joins: the reader may still be waiting for it to
    // append output.
    std::lock_guard lock(mutex_);
    exit_status_ = status;
  }
  // The process is gone: what it wrote is in the pipes, and the reader stops once they are drained.
  exited_ = true;
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
}

void ServerProcess::WriteInput() {
  // A server that ends without reading its input must give EPIPE here, not kill the test with SIGPIPE.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // Blocks the signal for this thread only.
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  const std::string& text = options_.stdin_text;
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t count = ::write(stdin_pipe_.Get(), text.data() + written, text.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    written += static_cast<std::size_t>(count);
  }
  // Closing the pipe is what gives the server end of file; with an empty text that happens at
  // once.
  stdin_pipe_.Reset();
}

void ServerProcess::ReadOutput() {
  pollfd fds[2] = {{stdout_pipe_.Get(), POLLIN, 0}, {stderr_pipe_.Get(), POLLIN, 0}};
  std::string* targets[2] = {&stdout_, &stderr_};
  char buffer[8192];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    // The 50 ms limit brings the loop back to exited_ even when a descendant of the server holds a
    // pipe open and no end of file comes.
    int ready = ::poll(fds, 2, 50);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      if (exited_) break;  // the process is gone and nothing is left to read
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data also sets revents; the read below then returns 0 and ends that
      // stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t count = ::read(fds[i].fd, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) {
        fds[i].fd = -1;  // end of this stream; poll skips negative descriptors
        continue;
      }
      // Held for the append only, not during poll or read, so Stdout and Start are not kept
      // waiting by a quiet server.
      std::lock_guard lock(mutex_);
      targets[i]->append(buffer, static_cast<std::size_t>(count));
      output_changed_.notify_all();
    }
  }
  // Wakes Start when the output has ended, so that it does not sit out its 100 ms.
  output_changed_.notify_all();
}

std::string ServerProcess::Describe() const {
  std::lock_guard lock(mutex_);
  return "stdout:\n" + stdout_ + "\nstderr:\n" + stderr_;
}

}  // namespace korvanta::test
