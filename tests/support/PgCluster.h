#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::test {

// One throwaway PostgreSQL 15 cluster per test binary: started on first use in a folder under /tmp,
// listening on 127.0.0.1 at a free port, with the login role "korvanta" (password required over TCP) owning
// the database "dbtervanda" with the farm-management tables of tests/sql/schema.sql. It stops and its
// folder goes away when the process exits; a watcher process does the same if the test binary dies.
class PgCluster {
 public:
  using Row = std::vector<std::optional<std::string>>;
  using Rows = std::vector<Row>;
  // Parameters $1, $2, ... in text form; nullopt is SQL null.
  using Params = std::vector<std::optional<std::string>>;

  // The cluster of this test binary; the first call starts it (a few seconds). Throws when it cannot start,
  // also on later calls.
  static PgCluster& Shared();

  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  const std::string& Host() const { return host_; }
  int Port() const { return port_; }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  const std::string& Database() const { return database_; }
  // libpq connection string of the login role over TCP, password included.
  std::string ConnectionString() const;
  // Folder holding the data folder, the server log and the Unix socket.
  const std::filesystem::path& Folder() const { return folder_; }

  // Statements run as the login role on a connection of their own; they throw std::runtime_error with the
  // server's message on error. Without parameters `sql` may hold several statements.
  void Execute(std::string_view sql, const Params& params = {});
  Rows Query(std::string_view sql, const Params& params = {});
  // First column of the first row; nullopt for SQL null. Throws when there is no row.
  std::optional<std::string> Scalar(std::string_view sql, const Params& params = {});

  // Runs `sql` as the superuser "postgres" in the database "dbtervanda", e.g.
  // ALTER DATABASE dbtervanda SET DateStyle = 'SQL, DMY' (seen by later connections) or ALTER SYSTEM ...
  // followed by SELECT pg_reload_conf(). One statement per call (ALTER SYSTEM refuses transaction blocks).
  void ExecuteAsSuperuser(std::string_view sql);

  // Empties every table of the schema, restarts the identity columns and arqaplicacoes_id_seq.
  void ResetTables();
  // Drops every table and loads schema.sql again: for tests that altered or dropped tables.
  void ReloadSchema();
  // Empties the tables, then loads sample.sql with the password-encoding offset `k`.
  void LoadSample(int k);

  // Stops the server (fast shutdown) and starts it again on the same port with the same data, for tests in
  // which the database goes away and comes back.
  void Stop();
  void Start();
  bool Running() const { return running_; }

  // Tail of the PostgreSQL server log, for failure messages.
  std::string LogTail(std::size_t bytes = 4000) const;

  static std::filesystem::path SqlDir();

 private:
  PgCluster();
  ~PgCluster() = default;  // never runs: the cluster lives until the process exits, Shutdown() runs at exit

  void Initialize();
  void StartWatcher();
  void Shutdown();
  // Runs a PostgreSQL program, as user postgres when this process runs as root.
  std::string RunAsClusterOwner(std::vector<std::string> argv);
  void RunPsqlFile(const std::filesystem::path& file, const std::vector<std::string>& extra_arguments);
  std::string SuperuserConnectionString(std::string_view database) const;

  std::filesystem::path folder_;
  std::filesystem::path data_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::string user_ = "korvanta";
  std::string password_ = "k0rv@nta-test";
  std::string database_ = "dbtervanda";
  bool as_root_ = false;
  bool running_ = false;
  int watcher_pipe_ = -1;  // write end; the watcher wakes up when it closes
  int owner_pid_ = 0;      // the process that started the cluster (not a forked child)
};

}  // namespace korvanta::test
