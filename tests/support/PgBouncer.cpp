/*
 * Puts a private PgBouncer process between a test and its cluster. The constructor writes a user
 * list and an ini file into a fresh folder, hands them to user postgres when running as root,
 * launches the watcher and then PgBouncer itself. pid_ tells whether a child is held: Start() and
 * Stop() do nothing when it already shows the wanted state, so they can alternate freely. Port and
 * folder stay fixed for the object's life, which lets clients reconnect to the same address after
 * a restart.
 */
#include "support/PgBouncer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "support/Process.h"

namespace korvanta::test {

namespace {

const std::filesystem::path kPgBouncer = "/usr/sbin/pgbouncer";

// Stops PgBouncer (by its pid file) and removes the folder once the test process is gone: the watcher's
// stdin is a pipe whose only writer is the test process. $1 folder.
constexpr const char* kWatcherScript = R"sh(trap '' INT TERM HUP
while read -r _; do :; done
case "$1" in /tmp/korvanta-pgbouncer-*) ;; *) exit 1 ;; esac
if [ -f "$1/pgbouncer.pid" ]; then kill -TERM "$(cat "$1/pgbouncer.pid")" 2>/dev/null; sleep 1; fi
rm -rf -- "$1"
)sh";

// On loopback, connect() is refused at once when nobody listens, so Start() can poll this without
// hanging. The probe connection closes on return.
bool Accepts(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// PgBouncer's value syntax: a double quote inside a quoted name or password is written twice.
std::string Quoted(const std::string& text) {
  // For example, a"b becomes "a""b".
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

PgBouncer::PgBouncer(PgCluster& cluster, int pool_size) : cluster_(cluster) {
  as_root_ = ::geteuid() == 0;
  TempDir folder("korvanta-pgbouncer-");
  folder_ = folder.Path();
  port_ = FreePort();

  // The password is stored as plain text because PgBouncer uses the same entry twice: to check
  // clients by SCRAM and to log in to the cluster itself.
  WriteFile(folder_ / "userlist.txt", Quoted(cluster_.User()) + " " + Quoted(cluster_.Password()) + "\n");
  std::string config = "[databases]\n";
  config += cluster_.Database() + " = host=" + cluster_.Host() + " port=" + std::to_string(cluster_.Port()) +
            " dbname=" + cluster_.Database() + "\n\n[pgbouncer]\n";
  config += "listen_addr = 127.0.0.1\n";
  config += "listen_port = " + std::to_string(port_) + "\n";
  // An empty value turns the Unix socket off, leaving TCP as the only way in.
  config += "unix_socket_dir =\n";
  config += "auth_type = scram-sha-256\n";
  config += "auth_file = " + (folder_ / "userlist.txt").string() + "\n";
  config += "pool_mode = transaction\n";
  // Pools are kept per database and user. With one of each here, this caps the server connections;
  // further clients, up to max_client_conn, wait for one to come free.
  config += "default_pool_size = " + std::to_string(pool_size) + "\n";
  config += "max_client_conn = 500\n";
  // Try the database again at once after it was away, instead of after the default 15 s.
  config += "server_login_retry = 1\n";
  config += "logfile = " + (folder_ / "pgbouncer.log").string() + "\n";
  config += "pidfile = " + (folder_ / "pgbouncer.pid").string() + "\n";
  WriteFile(folder_ / "pgbouncer.ini", config);

  if (as_root_) {
    const passwd* postgres = ::getpwnam("postgres");
    if (postgres == nullptr) throw std::runtime_error("running as root, but there is no user postgres");
    // The folder must belong to postgres too, since PgBouncer creates its log and pid file there
    // after it has given up root.
    for (const auto& path : {folder_, folder_ / "userlist.txt", folder_ / "pgbouncer.ini"}) {
      if (::chown(path.c_str(), postgres->pw_uid, postgres->pw_gid) != 0)
        throw std::system_error(errno, std::generic_category(), "chown " + path.string());
    }
  }
  // Until the watcher runs, the local TempDir still owns the folder, so a throw above this point
  // leaves nothing behind.
  StartWatcher();
  folder.Release();  // from here on the watcher or the destructor removes it
  Start();
}

PgBouncer::~PgBouncer() {
  try {
    Stop();
  } catch (const std::exception&) {
    // the watcher tries again once this process is gone
  }
  // The error_code overload does not throw, which matters in a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
  // Closed last: this wakes the watcher, which by now finds no pid file to act on.
  if (watcher_pipe_ >= 0) ::close(watcher_pipe_);
}

void PgBouncer::StartWatcher() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  // Closed here on return; the watcher keeps its own copy as stdin. The write end is
  // close-on-exec, so programs started later do not inherit it and keep the watcher waiting.
  UniqueFd read_end(fds[0]);
  watcher_pipe_ = fds[1];
  SpawnRequest request;
  request.argv = {"/bin/sh", "-c", kWatcherScript, "korvanta-pgbouncer-watcher", folder_.string()};
  request.stdin_fd = read_end.Get();
  request.pipe_stdout = false;
  request.pipe_stderr = false;
  // A signal sent to the test's process group, such as Ctrl-C, does not reach the watcher.
  request.own_process_group = true;
  request.cwd = "/";
  Spawn(request);
}

void PgBouncer::Start() {
  if (pid_ > 0) return;
  SpawnRequest request;
  request.argv = {kPgBouncer.string(), (folder_ / "pgbouncer.ini").string()};
  // setpriv executes PgBouncer in its own place, so the pid is PgBouncer's own.
  if (as_root_) {
    request.argv.insert(request.argv.begin(),
                        {"setpriv", "--reuid=postgres", "--regid=postgres", "--init-groups", "--"});
  }
  request.cwd = folder_;
  request.pipe_stdout = false;
  request.pipe_stderr = false;
  pid_ = Spawn(request).pid;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!Accepts(port_)) {
    // A zero timeout only polls. A status means the child has been reaped, so pid_ is cleared and
    // Stop() cannot signal a number that may since belong to another process.
    if (auto status = WaitChild(pid_, std::chrono::milliseconds(0))) {
      pid_ = -1;
      throw std::runtime_error("PgBouncer ended with status " + std::to_string(*status) +
                               " before it accepted connections\n" + LogTail());
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // pid_ stays set here, because the process is still alive and Stop() must be able to end it.
      throw std::runtime_error("PgBouncer did not accept connections within 20 s\n" + LogTail());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void PgBouncer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // No status after 20 s means it is still running, so it is killed and waited for once more to
  // reap it.
  if (!WaitChild(pid_, std::chrono::seconds(20))) {
    ::kill(pid_, SIGKILL);
    WaitChild(pid_, std::chrono::seconds(20));
  }
  pid_ = -1;
}

std::string PgBouncer::LogTail(std::size_t bytes) const {
  try {
    // A log of 10000 bytes with the default limit yields the part from offset 6000, which may
    // begin in mid-line. A missing log gives an empty string, so the caller's own error is the one
    // reported.
    std::string log = ReadFile(folder_ / "pgbouncer.log");
    return log.size() > bytes ? log.substr(log.size() - bytes) : log;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace korvanta::test
