/*
 * Starts child processes with posix_spawn, waits for them and collects their output, and supplies
 * the descriptors, temporary folders, ports, files and environment lists that this takes.
 * RunChecked calls RunCommand, which calls Spawn, drains the child's stdout pipe and then reaps
 * the child through WaitChild. Descriptors travel as UniqueFd, so an exception on the way closes
 * those opened so far. In the command functions a timeout or a non-zero exit status becomes a
 * std::runtime_error that carries the output read up to then.
 */
#include "support/Process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace korvanta::test {

namespace {

// Reads errno itself, so call it before another library call can overwrite the value.
[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Both ends close on exec; the child's end is dup2'ed into place, which clears the flag there.
std::pair<UniqueFd, UniqueFd> MakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) ThrowErrno("pipe2");
  // Read end first, write end second; Spawn unpacks the pair in this order.
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// posix_spawn's attribute and file-action objects, destroyed on every path out.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  // The C objects may own memory that the destructor frees, so a copy would free it twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  posix_spawn_file_actions_t* Actions() { return &actions_; }
  posix_spawnattr_t* Attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// The pointers refer into `texts`, which must outlive the result and stay unchanged. Two strings
// give three pointers, the last one null, because that is how posix_spawnp finds the end of an
// array.
std::vector<char*> PointerVector(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const auto& text : texts)
    pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Release leaves `other` at -1 before Reset closes what this object held, so the descriptor
  // keeps a single owner.
  if (this != &other) Reset(other.Release());
  return *this;
}

// The caller now has to close the descriptor; the destructor finds -1 and leaves it alone.
int UniqueFd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

// With the default -1 this only closes. `fd` must not be the descriptor already held, which would
// be closed and then kept.
void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp overwrites the six X characters in place, so the string has to be writable and
  // afterwards holds the real path.
  std::string pattern = "/tmp/" + prefix + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) ThrowErrno("mkdtemp " + pattern);
  path_ = pattern;
}

// `other` is left with an empty path, so only the new owner removes the folder.
TempDir::TempDir(TempDir&& other) noexcept : path_(other.Release()) {}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // With an error_code a failed removal is dropped; an exception leaving a destructor would end
  // the program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::Release() {
  std::filesystem::path path = std::move(path_);
  // A moved-from path has no specified value, and the destructor relies on it being empty.
  path_.clear();
  return path;
}

// Binds to port 0, reads back the number the kernel chose and closes the socket on return so that
// the caller can bind it. Nothing reserves the number after that.
int FreePort() {
  UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket_fd) ThrowErrno("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(socket_fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ThrowErrno("bind");
  socklen_t length = sizeof address;
  if (::getsockname(socket_fd.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ThrowErrno("getsockname");
  }
  return ntohs(address.sin_port);
}

std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream text;
  // An empty file inserts nothing and sets failbit on `text`, but str() still returns the empty
  // string.
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + file.string());
  out << text;
  // Flushing here brings out late errors such as a full disk, which the stream's destructor would
  // swallow.
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

Environment CurrentEnvironment() {
  Environment env;
  for (char** entry = environ; *entry != nullptr; ++entry)
    env.emplace_back(*entry);
  return env;
}

std::optional<std::string> FindVariable(const Environment& env, const std::string& name) {
  // The equals sign belongs to the prefix, so looking for PATH does not match PATHEXT=x. Of
  // several entries with one name the first wins.
  const std::string prefix = name + "=";
  for (const auto& entry : env) {
    if (entry.starts_with(prefix)) return entry.substr(prefix.size());
  }
  return std::nullopt;
}

void SetVariable(Environment& env, const std::string& name, const std::optional<std::string>& value) {
  const std::string prefix = name + "=";
  // Removes all entries of that name, so duplicates shrink to the one appended below. An empty
  // string still leaves a `NAME=` entry; only nullopt removes the variable.
  std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
  if (value) env.push_back(prefix + *value);
}

// Collects file actions that the child carries out in the order they were added, then spawns it.
// An empty argv is refused first, because argv[0] is used below.
SpawnedChild Spawn(const SpawnRequest& request) {
  if (request.argv.empty()) throw std::invalid_argument("Spawn: empty argument vector");
  SpawnSetup setup;
  SpawnedChild child;
  // The child's ends of the pipes; they close in the parent when this function returns.
  UniqueFd child_stdin, child_stdout, child_stderr;

  if (request.pipe_stdin) {
    auto [read_end, write_end] = MakePipe();
    child_stdin = std::move(read_end);
    child.stdin_pipe = std::move(write_end);
    posix_spawn_file_actions_adddup2(setup.Actions(), child_stdin.Get(), STDIN_FILENO);
  } else if (request.stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(setup.Actions(), request.stdin_fd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(setup.Actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (request.fd3 >= 0) posix_spawn_file_actions_adddup2(setup.Actions(), request.fd3, 3);

  if (request.pipe_stdout) {
    auto [read_end, write_end] = MakePipe();
    child.stdout_pipe = std::move(read_end);
    // The parent must not keep this end: while any copy of it is open, reading stdout_pipe never
    // reaches end of file.
    child_stdout = std::move(write_end);
    posix_spawn_file_actions_adddup2(setup.Actions(), child_stdout.Get(), STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(setup.Actions(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }

  // Has to come after the stdout action, since it copies whatever descriptor 1 is by then. Without
  // pipe_stdout, merge_stderr has no effect and pipe_stderr decides.
  if (request.merge_stderr && request.pipe_stdout) {
    posix_spawn_file_actions_adddup2(setup.Actions(), STDOUT_FILENO, STDERR_FILENO);
  } else if (request.pipe_stderr) {
    auto [read_end, write_end] = MakePipe();
    child.stderr_pipe = std::move(read_end);
    child_stderr = std::move(write_end);
    posix_spawn_file_actions_adddup2(setup.Actions(), child_stderr.Get(), STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(setup.Actions(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }

  // The folder changes in the child only; this process and its other threads keep theirs.
  if (request.cwd) posix_spawn_file_actions_addchdir_np(setup.Actions(), request.cwd->c_str());

  // The child starts with default signal handling and an empty signal mask, whatever the tests changed.
  sigset_t all_signals, no_signals;
  sigfillset(&all_signals);
  sigemptyset(&no_signals);
  posix_spawnattr_setsigdefault(setup.Attributes(), &all_signals);
  posix_spawnattr_setsigmask(setup.Attributes(), &no_signals);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (request.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child the leader of a new group whose id is its own pid.
    posix_spawnattr_setpgroup(setup.Attributes(), 0);
  }
  // The signal sets and the group take effect only through these flags.
  posix_spawnattr_setflags(setup.Attributes(), flags);

  // Needs a name of its own: envp points into these strings until posix_spawnp has returned.
  Environment env = request.env ? *request.env : CurrentEnvironment();
  std::vector<char*> argv = PointerVector(request.argv);
  std::vector<char*> envp = PointerVector(env);
  // posix_spawnp returns the error number instead of setting errno, so ThrowErrno would not fit
  // here.
  int error =
      ::posix_spawnp(&child.pid, argv[0], setup.Actions(), setup.Attributes(), argv.data(), envp.data());
  if (error != 0) throw std::system_error(error, std::generic_category(), "cannot start " + request.argv[0]);
  return child;
}

// Asks without blocking and sleeps 10 ms between tries. The deadline is checked after waitpid, so
// a timeout of 0 still looks once, which ServerProcess::Start relies on.
std::optional<int> WaitChild(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t result = ::waitpid(pid, &status, WNOHANG);
    if (result == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // SIGKILL is signal 9 and gives 137; a child that itself exits with 137 looks the same.
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      continue;  // stopped or continued: keep waiting
    }
    if (result < 0 && errno != EINTR) ThrowErrno("waitpid");
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

CommandResult RunCommand(const SpawnRequest& request, std::chrono::milliseconds timeout) {
  SpawnRequest merged = request;
  merged.pipe_stdin = false;
  merged.pipe_stdout = true;
  // The loop below reads a single pipe; a second one that nobody drains could fill up and block
  // the child.
  merged.merge_stderr = true;
  SpawnedChild child = Spawn(merged);

  CommandResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[8192];
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(child.pid, SIGKILL);
      // Reaps the killed child so that it does not stay behind as a zombie.
      WaitChild(child.pid, std::chrono::seconds(10));
      throw std::runtime_error("command timed out: " + Describe(request.argv) + "\n" + result.output);
    }
    pollfd poll_fd{child.stdout_pipe.Get(), POLLIN, 0};
    // Waits 1 s at most before the deadline is looked at again; with 300 ms left it waits 300 ms.
    int ready = ::poll(&poll_fd, 1, static_cast<int>(std::min<long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) ThrowErrno("poll");
    if (ready <= 0) continue;
    // Once the last write end is closed, poll reports the hang-up and read returns 0. A grandchild
    // that inherited the pipe can hold it open longer than the command itself.
    ssize_t count = ::read(child.stdout_pipe.Get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;  // end of output (or an error, which ends it too)
    result.output.append(buffer, static_cast<std::size_t>(count));
  }
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Output can end before the process does, so it gets at least 1 s to exit even when only 5 ms of
  // the timeout are left.
  auto status = WaitChild(child.pid, std::max(left, std::chrono::milliseconds(1000)));
  if (!status) {
    ::kill(child.pid, SIGKILL);
    WaitChild(child.pid, std::chrono::seconds(10));
    throw std::runtime_error("command timed out: " + Describe(request.argv) + "\n" + result.output);
  }
  result.exit_status = *status;
  return result;
}

std::string RunChecked(const SpawnRequest& request, std::chrono::milliseconds timeout) {
  CommandResult result = RunCommand(request, timeout);
  if (result.exit_status != 0) {
    throw std::runtime_error("command failed with exit status " + std::to_string(result.exit_status) + ": " +
                             Describe(request.argv) + "\n" + result.output);
  }
  return result.output;
}

// Adds no quotes: {"a b", "c"} and {"a", "b c"} read the same, so the result is no input for a
// shell.
std::string Describe(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& argument : argv) {
    if (!line.empty()) line += ' ';
    line += argument;
  }
  return line;
}

}  // namespace korvanta::test
