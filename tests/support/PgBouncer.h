#pragma once

#include <sys/types.h>

#include <filesystem>

#include "support/PgCluster.h"

namespace korvanta::test {

// PgBouncer in transaction pooling mode on 127.0.0.1 at a free port, in front of a PgCluster: clients log in
// with the cluster's login role and password and reach the database "dbtervanda". It runs in the foreground
// as a child of the test (as user postgres when the test runs as root, since PgBouncer refuses root), so
// Stop() and Start() restart it on the same port. A watcher stops it and removes its folder if the test
// binary dies.
//
//   PgBouncer bouncer(PgCluster::Shared());
//   ServerProcess server({.database = true, .env = {{"KORVANTA_DB_PORT", std::to_string(bouncer.Port())}}});
class PgBouncer {
 public:
  // `pool_size` is the number of server connections per database and user. A request holds one at a
  // time; with at least as many as the requests the server runs at once (32), none queues in PgBouncer.
  explicit PgBouncer(PgCluster& cluster, int pool_size = 40);
  PgBouncer(const PgBouncer&) = delete;
  PgBouncer& operator=(const PgBouncer&) = delete;
  // Stops PgBouncer and removes its folder.
  ~PgBouncer();

  int Port() const { return port_; }
  const std::filesystem::path& Folder() const { return folder_; }

  // SIGTERM (immediate shutdown: client and server connections are closed at once) and wait for the exit.
  void Stop();
  // Starts it again on the same port and waits until it accepts connections (throws after 20 s).
  void Start();
  bool Running() const { return pid_ > 0; }

  // Tail of PgBouncer's log, for failure messages.
  std::string LogTail(std::size_t bytes = 4000) const;

 private:
  void StartWatcher();

  PgCluster& cluster_;
  std::filesystem::path folder_;
  int port_ = 0;
  bool as_root_ = false;
  pid_t pid_ = -1;
  int watcher_pipe_ = -1;
};

}  // namespace korvanta::test
