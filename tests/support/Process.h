#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvanta::test {

// A file descriptor that closes itself.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release();
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A folder made with mkdtemp under /tmp and removed with everything in it when the owner goes away.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "korvanta-test-");
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& Path() const { return path_; }
  // Keeps the folder on disk; the owner no longer removes it.
  std::filesystem::path Release();

 private:
  std::filesystem::path path_;
};

// Waits until `done` (true) or 10 s pass (then `done` once more).
template <typename Done>
bool Eventually(Done done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// A TCP port on 127.0.0.1 that nothing listens on right now (the kernel picks it; a race with other
// processes is possible but rare).
int FreePort();

std::string ReadFile(const std::filesystem::path& file);
void WriteFile(const std::filesystem::path& file, const std::string& text);

// "NAME=value" entries of a process environment.
using Environment = std::vector<std::string>;
// The environment of this process.
Environment CurrentEnvironment();
// Value of NAME in `env`, if present.
std::optional<std::string> FindVariable(const Environment& env, const std::string& name);
// Sets NAME to value (or removes NAME when value is empty optional).
void SetVariable(Environment& env, const std::string& name, const std::optional<std::string>& value);

// What a child process gets: argument vector (argv[0] is the program, looked up in PATH when it has no
// slash), environment (this process's when absent), working folder and where its standard streams go.
struct SpawnRequest {
  std::vector<std::string> argv;
  std::optional<Environment> env;
  std::optional<std::filesystem::path> cwd;
  bool pipe_stdin = false;    // else /dev/null
  bool pipe_stdout = true;    // else /dev/null
  bool pipe_stderr = true;    // else /dev/null
  bool merge_stderr = false;  // stderr into the stdout pipe
  bool own_process_group = false;
  int stdin_fd = -1;  // when >= 0 (and not pipe_stdin): this descriptor becomes the child's stdin
  // When >= 0: this descriptor becomes the child's descriptor 3, where a service manager hands over a
  // listening socket.
  int fd3 = -1;
};

// A started child; the parent ends of the requested pipes.
struct SpawnedChild {
  pid_t pid = -1;
  UniqueFd stdin_pipe;
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;
};

// Starts a child with posix_spawn. Throws std::system_error when it cannot start.
SpawnedChild Spawn(const SpawnRequest& request);

// Waits for the child up to `timeout` (polling). Returns its exit code, 128 + the signal number when a
// signal ended it, or nullopt when it is still running. The child is reaped when a value is returned.
std::optional<int> WaitChild(pid_t pid, std::chrono::milliseconds timeout);

struct CommandResult {
  int exit_status = -1;
  std::string output;  // stdout and stderr, interleaved
};

// Runs a command to its end with stdin from /dev/null and returns its exit status and output. Kills it and
// throws std::runtime_error when it runs longer than `timeout`.
CommandResult RunCommand(const SpawnRequest& request,
                         std::chrono::milliseconds timeout = std::chrono::minutes(2));

// Like RunCommand, but throws std::runtime_error with the command line and its output unless it exits 0.
std::string RunChecked(const SpawnRequest& request,
                       std::chrono::milliseconds timeout = std::chrono::minutes(2));

// The command line for messages: the arguments joined by blanks.
std::string Describe(const std::vector<std::string>& argv);

}  // namespace korvanta::test
