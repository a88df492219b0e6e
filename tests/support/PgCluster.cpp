/*
 * Creates, runs and tears down a real PostgreSQL server for the tests and offers helpers to run
 * SQL on it. Shared() builds the one instance under a lock; construction launches the watcher,
 * runs initdb, writes the settings, starts the server, creates role and database and loads the
 * schema. The SQL helpers open a fresh libpq connection per call, so no session state passes from
 * one to the next, while scripts go through psql. Server programs run as postgres when the test is
 * root, because PostgreSQL refuses to run as root. running_ follows Start() and Stop(), and
 * Shutdown() cleans up at exit or after a failed construction.
 */
#include "support/PgCluster.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "support/Process.h"

#ifndef KORVANTA_SQL_DIR
#error "KORVANTA_SQL_DIR must name the folder of schema.sql and sample.sql"
#endif

namespace korvanta::test {

namespace {

const std::filesystem::path kPgBin = "/usr/lib/postgresql/15/bin";

// Stops the cluster and removes its folder when the test binary goes away without running its exit
// handlers (a crash, SIGKILL, a ctest timeout): the watcher's stdin is a pipe whose only writer is the test
// process, so the read ends when that process is gone. $1 folder, $2 pg_ctl, $3 "root" or "user".
constexpr const char* kWatcherScript = R"(trap '' INT TERM HUP
while read -r _; do :; done
cd /
case "$1" in /tmp/korvanta-pg-*) ;; *) exit 1 ;; esac
if [ -f "$1/data/postmaster.pid" ]; then
  if [ "$3" = root ]; then runuser -u postgres -- "$2" -D "$1/data" -m immediate -w stop
  else "$2" -D "$1/data" -m immediate -w stop; fi
fi
rm -rf -- "$1"
)";

// Lets unique_ptr free libpq objects, so they are released on the paths that throw as well.
struct ConnectionCloser {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct ResultClearer {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Connection = std::unique_ptr<PGconn, ConnectionCloser>;
using Result = std::unique_ptr<PGresult, ResultClearer>;

// PQconnectdb returns null only when out of memory. A failed login still yields an object that
// holds the error text and must be finished, hence the ownership is taken before the status check.
Connection Connect(const std::string& connection_string) {
  Connection connection(PQconnectdb(connection_string.c_str()));
  if (!connection) throw std::runtime_error("PQconnectdb: out of memory");
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    throw std::runtime_error("cannot connect to the test database: " +
                             std::string(PQerrorMessage(connection.get())));
  }
  // Notices (such as those of a cascading drop) would only clutter the test output.
  PQsetNoticeProcessor(
      connection.get(), [](void*, const char*) {}, nullptr);
  return connection;
}

// Without parameters the simple protocol is used, which accepts several statements and returns the
// result of the last; PQexecParams accepts just one. Anything but a finished command or a row set
// throws, and that includes an empty statement.
Result Run(PGconn* connection, std::string_view sql, const PgCluster::Params& params) {
  const std::string statement(sql);
  Result result;
  if (params.empty()) {
    result.reset(PQexec(connection, statement.c_str()));
  } else {
    // These pointers refer to the strings in params, which outlive the call. A null pointer is how
    // libpq is told of an SQL null.
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& param : params)
      values.push_back(param ? param->c_str() : nullptr);
    result.reset(PQexecParams(connection, statement.c_str(), static_cast<int>(values.size()), nullptr,
                              values.data(), nullptr, nullptr, 0));
  }
  const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    // A null result carries no message of its own, so the text comes from the connection. libpq's
    // messages end in a newline, which puts "statement:" on its own line.
    const std::string message = result ? PQresultErrorMessage(result.get()) : PQerrorMessage(connection);
    throw std::runtime_error("SQL failed: " + message + "statement: " + statement);
  }
  return result;
}

// Copies the values out, so the rows stay valid after the result is cleared. A command that
// returns no rows gives an empty list.
PgCluster::Rows RowsOf(const PGresult* result) {
  PgCluster::Rows rows;
  const int row_count = PQntuples(result);
  const int column_count = PQnfields(result);
  rows.reserve(static_cast<std::size_t>(row_count));
  for (int row = 0; row < row_count; ++row) {
    PgCluster::Row values;
    values.reserve(static_cast<std::size_t>(column_count));
    for (int column = 0; column < column_count; ++column) {
      // PQgetvalue returns an empty string for null, so only this check keeps null and '' apart.
      if (PQgetisnull(result, row, column)) {
        values.emplace_back(std::nullopt);
      } else {
        values.emplace_back(std::string(PQgetvalue(result, row, column),
                                        static_cast<std::size_t>(PQgetlength(result, row, column))));
      }
    }
    rows.push_back(std::move(values));
  }
  return rows;
}

// libpq keyword value in single quotes, with quotes and backslashes escaped.
std::string Quoted(std::string_view value) {
  // For example, it's becomes 'it\'s'. The quotes also keep an empty value or one with spaces in
  // one piece.
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "'";
}

// This process's environment without the PG* variables, so that nothing but our arguments chooses the
// cluster a PostgreSQL program works on.
Environment CleanEnvironment() {
  Environment env = CurrentEnvironment();
  // Variables such as PGHOST, PGPORT or PGDATA would otherwise serve as defaults for psql, initdb
  // and pg_ctl.
  std::erase_if(env, [](const std::string& entry) { return entry.starts_with("PG"); });
  return env;
}

void ChownToPostgres(const std::filesystem::path& path) {
  const passwd* postgres = ::getpwnam("postgres");
  if (postgres == nullptr)
    throw std::runtime_error("running as root, but there is no user postgres to run initdb");
  if (::chown(path.c_str(), postgres->pw_uid, postgres->pw_gid) != 0) {
    throw std::system_error(errno, std::generic_category(), "chown " + path.string());
  }
}

}  // namespace

// The first failure is remembered and thrown again on later calls, so each test fails quickly
// instead of repeating a slow start.
PgCluster& PgCluster::Shared() {
  static std::mutex mutex;
  static PgCluster* cluster = nullptr;
  static std::string failure;
  std::lock_guard lock(mutex);
  if (cluster != nullptr) return *cluster;
  if (!failure.empty()) throw std::runtime_error(failure);
  try {
    // Allocated and never deleted, so static destruction cannot end it while tests or exit
    // handlers still use it.
    cluster = new PgCluster();
  } catch (const std::exception& error) {
    failure = std::string("the test PostgreSQL cluster could not start: ") + error.what();
    throw std::runtime_error(failure);
  }
  // Registered only after success; a constructor that throws has already called Shutdown() itself.
  std::atexit([] { cluster->Shutdown(); });
  return *cluster;
}

PgCluster::PgCluster() {
  // Recorded before anything can fail, because Shutdown() does nothing unless this matches the
  // calling process.
  owner_pid_ = static_cast<int>(::getpid());
  as_root_ = ::geteuid() == 0;
  TempDir folder("korvanta-pg-");
  folder_ = folder.Path();
  // A subfolder, because initdb wants an empty target while the password file, log and socket sit
  // beside it.
  data_ = folder_ / "data";
  try {
    if (as_root_) ChownToPostgres(folder_);
    StartWatcher();
    folder.Release();  // from here on the watcher or Shutdown() removes it
    Initialize();
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so a server that is
    // already up has to be stopped here.
    Shutdown();
    throw;
  }
}

void PgCluster::StartWatcher() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  // The parent's copy closes on return and the watcher keeps its own. As the write end is
  // close-on-exec, the PostgreSQL server started later does not inherit it; if it did, the watcher
  // would not see the end of input while the server lived.
  UniqueFd read_end(fds[0]);
  watcher_pipe_ = fds[1];
  SpawnRequest request;
  request.argv = {"/bin/sh",
                  "-c",
                  kWatcherScript,
                  "korvanta-pg-watcher",
                  folder_.string(),
                  kPgBin / "pg_ctl",
                  as_root_ ? "root" : "user"};
  request.stdin_fd = read_end.Get();
  request.pipe_stdout = false;
  request.pipe_stderr = false;
  // Keeps signals aimed at the test's process group, such as Ctrl-C, away from the watcher.
  request.own_process_group = true;
  request.cwd = "/";
  Spawn(request);  // never waited for: it outlives this process when it matters
}

void PgCluster::Initialize() {
  port_ = FreePort();

  // initdb wants a superuser password when host connections use scram-sha-256; nobody needs it afterwards.
  const std::filesystem::path password_file = folder_ / "superuser-password";
  WriteFile(password_file, "postgres-" + std::to_string(port_) + "-" + std::to_string(owner_pid_) + "\n");
  // initdb runs as postgres and has to read this file.
  if (as_root_) ChownToPostgres(password_file);

  RunAsClusterOwner({kPgBin / "initdb", "-D", data_.string(), "-A", "scram-sha-256", "--auth-local=trust",
                     "-U", "postgres", "-E", "UTF8", "--locale=C.UTF-8", "--pwfile=" + password_file.string(),
                     "--no-sync"});
  std::filesystem::remove(password_file);

  // Written into the files initdb made (so they keep their owner) rather than passed through pg_ctl -o.
  std::string settings = ReadFile(data_ / "postgresql.conf");
  // Appending is enough: when a setting occurs twice in postgresql.conf, the last one counts.
  settings += "\n# throwaway test cluster\n";
  settings += "listen_addresses = '127.0.0.1'\n";
  settings += "port = " + std::to_string(port_) + "\n";
  // Keeps the socket out of the system's default folder, and SuperuserConnectionString() relies on
  // finding it here.
  settings += "unix_socket_directories = '" + folder_.string() + "'\n";
  // Gives up crash safety for speed, which is acceptable because the data is thrown away with the
  // folder.
  settings += "fsync = off\nfull_page_writes = off\nsynchronous_commit = off\n";
  settings += "shared_buffers = 32MB\n";
  WriteFile(data_ / "postgresql.conf", settings);
  // Socket connections are trusted, which lets the superuser in without a password; TCP
  // connections must prove theirs by SCRAM.
  WriteFile(data_ / "pg_hba.conf",
            "local all all trust\n"
            "host all all 127.0.0.1/32 scram-sha-256\n");

  Start();

  Connection superuser = Connect(SuperuserConnectionString("postgres"));
  // CREATE ROLE takes no $1 parameters, so the password goes in as an escaped literal.
  // PQescapeLiteral adds the surrounding quotes itself, and its memory must be freed with
  // PQfreemem.
  std::unique_ptr<char, decltype(&PQfreemem)> password_literal(
      PQescapeLiteral(superuser.get(), password_.c_str(), password_.size()), &PQfreemem);
  Run(superuser.get(), "create role " + user_ + " login password " + password_literal.get(), {});
  // A call of its own, since several statements in one PQexec share a transaction and CREATE
  // DATABASE refuses to run inside one.
  Run(superuser.get(), "create database " + database_ + " owner " + user_, {});

  // Loaded as the login role, so that role owns the tables and may later truncate or drop them.
  RunPsqlFile(SqlDir() / "schema.sql", {});
}

std::string PgCluster::RunAsClusterOwner(std::vector<std::string> argv) {
  if (as_root_) argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
  SpawnRequest request;
  request.argv = std::move(argv);
  request.env = CleanEnvironment();
  // A folder that user postgres can enter, which may not hold for the test's own working
  // directory.
  request.cwd = folder_;
  return RunChecked(request);
}

void PgCluster::RunPsqlFile(const std::filesystem::path& file,
                            const std::vector<std::string>& extra_arguments) {
  SpawnRequest request;
  // -X skips the user's psqlrc. Without ON_ERROR_STOP psql would carry on after a failed statement
  // and still exit with 0.
  request.argv = {kPgBin / "psql",       "-X", "-q",  "-v", "ON_ERROR_STOP=1", "-h", host_, "-p",
                  std::to_string(port_), "-U", user_, "-d", database_};
  request.argv.insert(request.argv.end(), extra_arguments.begin(), extra_arguments.end());
  request.argv.insert(request.argv.end(), {"-f", file.string()});
  request.env = CleanEnvironment();
  // Passed through the environment because psql takes no password argument and would otherwise
  // prompt for one.
  SetVariable(*request.env, "PGPASSWORD", password_);
  SetVariable(*request.env, "PGCONNECT_TIMEOUT", "10");
  RunChecked(request);
}

std::string PgCluster::ConnectionString() const {
  return "host=" + Quoted(host_) + " port=" + std::to_string(port_) + " dbname=" + Quoted(database_) +
         " user=" + Quoted(user_) + " password=" + Quoted(password_) + " connect_timeout=10";
}

std::string PgCluster::SuperuserConnectionString(std::string_view database) const {
  // libpq treats a host that starts with a slash as a socket folder, so this takes the trusted
  // local route and needs no password.
  return "host=" + Quoted(folder_.string()) + " port=" + std::to_string(port_) +
         " dbname=" + Quoted(database) + " user=postgres connect_timeout=10";
}

void PgCluster::Execute(std::string_view sql, const Params& params) {
  Connection connection = Connect(ConnectionString());
  Run(connection.get(), sql, params);
}

PgCluster::Rows PgCluster::Query(std::string_view sql, const Params& params) {
  Connection connection = Connect(ConnectionString());
  Result result = Run(connection.get(), sql, params);
  return RowsOf(result.get());
}

std::optional<std::string> PgCluster::Scalar(std::string_view sql, const Params& params) {
  Rows rows = Query(sql, params);
  // Covers both no rows and a row without columns, which PostgreSQL allows. An SQL null passes
  // this check and comes back as nullopt.
  if (rows.empty() || rows.front().empty()) {
    throw std::runtime_error("query gave no value: " + std::string(sql));
  }
  return rows.front().front();
}

void PgCluster::ExecuteAsSuperuser(std::string_view sql) {
  Connection connection = Connect(SuperuserConnectionString(database_));
  Run(connection.get(), sql, {});
}

void PgCluster::ResetTables() {
  const auto tables = Scalar(
      "select string_agg(format('%I', tablename), ', ' order by tablename) from pg_tables "
      "where schemaname = 'public'");
  std::string sql;
  // Naming the tables in one statement lets it pass foreign keys between them, which would block
  // truncating them one by one.
  if (tables) sql += "truncate table " + *tables + " restart identity cascade;\n";
  // "restart identity" resets only sequences owned by columns of the truncated tables, so this one
  // is restarted by name.
  sql += "alter sequence if exists arqaplicacoes_id_seq restart;\n";
  Execute(sql);
}

void PgCluster::ReloadSchema() {
  // The login role may drop the schema because it owns the database. Recreating it under that role
  // lets schema.sql create its tables there.
  Execute("drop schema public cascade; create schema public;");
  RunPsqlFile(SqlDir() / "schema.sql", {});
}

void PgCluster::LoadSample(int k) {
  ResetTables();
  // With k = 3 psql gets "-v K=3", which the script can read as the variable K. The option comes
  // before -f, so it is set when the script runs.
  RunPsqlFile(SqlDir() / "sample.sql", {"-v", "K=" + std::to_string(k)});
}

void PgCluster::Stop() {
  if (!running_) return;
  // Fast mode disconnects clients and shuts down cleanly, so the next start needs no recovery. If
  // pg_ctl fails, the exception leaves running_ true.
  RunAsClusterOwner({kPgBin / "pg_ctl", "-D", data_.string(), "-m", "fast", "-w", "-t", "60", "stop"});
  running_ = false;
}

void PgCluster::Start() {
  if (running_) return;
  try {
    RunAsClusterOwner({kPgBin / "pg_ctl", "-D", data_.string(), "-l", (folder_ / "postgres.log").string(),
                       "-w", "-t", "60", "start"});
  } catch (const std::exception& error) {
    // pg_ctl's own output rarely says why the server failed, so the end of the server log is
    // added.
    throw std::runtime_error(std::string(error.what()) + "\nserver log:\n" + LogTail());
  }
  running_ = true;
}

std::string PgCluster::LogTail(std::size_t bytes) const {
  try {
    std::string log = ReadFile(folder_ / "postgres.log");
    // With 10000 bytes and a limit of 4000 this returns the text from offset 6000 on.
    return log.size() > bytes ? log.substr(log.size() - bytes) : log;
  } catch (const std::exception&) {
    return {};
  }
}

void PgCluster::Shutdown() {
  // A forked child (a death test) that exits normally must not take the parent's cluster with it.
  if (static_cast<int>(::getpid()) != owner_pid_) return;
  // The pid file check catches a server that came up although pg_ctl start reported failure, when
  // running_ is still false.
  if (running_ || std::filesystem::exists(data_ / "postmaster.pid")) {
    try {
      // Immediate mode skips the final checkpoint, as the data is deleted next.
      RunAsClusterOwner({kPgBin / "pg_ctl", "-D", data_.string(), "-m", "immediate", "-w", "stop"});
    } catch (const std::exception&) {
      // the watcher tries again once this process is gone
    }
    running_ = false;
  }
  std::error_code ignored;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  // Closed after the stop and the removal, so the watcher does not wake and do the same work at
  // the same time. Setting -1 makes a second call harmless.
  if (watcher_pipe_ >= 0) {
    ::close(watcher_pipe_);
    watcher_pipe_ = -1;
  }
}

std::filesystem::path PgCluster::SqlDir() {
  // Fixed at build time; the check at the top stops the build when it is undefined.
  return KORVANTA_SQL_DIR;
}

}  // namespace korvanta::test
