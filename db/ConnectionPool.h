#pragma once

#include <chrono>
#include <future>

#include "db/ConnectionDefinition.h"
#include "db/PgHandles.h"

namespace korvanta {

// Connection reuse for the shared definition, off unless asked: with `size` > 0 up to that many idle
// connections are kept and handed to the next operation; those idle longer than `idle` are closed. An
// operation never waits for one: when none is idle, it opens a new one.
struct ConnectionPoolSettings {
  int size = 0;
  std::chrono::seconds idle{60};
};
// Set at start-up, before any request runs.
void ConfigureConnectionPool(const ConnectionPoolSettings& settings);
// Closes every idle connection and stops the pool's timer; connections in use are closed when their
// operations end. At stop, after the requests in progress have been answered.
void CloseConnectionPool() noexcept;
// Connections of the shared definition open now, and how many of them are idle in the pool.
struct ConnectionPoolStats {
  int open = 0;
  int idle = 0;
};
ConnectionPoolStats ConnectionPoolNow() noexcept;

// One operation's hold on a database connection. The connection is taken from the pool (for the shared
// definition, with reuse on) or opened new when first needed, and given back to the pool or closed when the
// lease ends. The lease keeps what decides that: where the connection came from, whether it is still fit to
// be kept, and whether its session must be reset first.
class ConnectionLease {
 public:
  // `pooled`: a connection of the shared definition, which the pool may keep; `definition` outlives the
  // lease.
  ConnectionLease(const ConnectionDefinition& definition, bool pooled)
      : definition_(definition), pooled_(pooled) {}
  ConnectionLease(const ConnectionLease&) = delete;
  ConnectionLease& operator=(const ConnectionLease&) = delete;
  // Gives the connection back when Keepable(), closes it otherwise.
  ~ConnectionLease();

  // Starts opening the connection on a thread of its own when the pool has none idle, so that the
  // database starts its backend and checks the login while the caller still works (reads an upload); the
  // next Acquire takes it. A connection opened ahead and never acquired is closed with the lease.
  void OpenAhead();
  // The connection: a kept one that is still alive, or a new one. Throws DatabaseError when none opens.
  pg_conn* Acquire();
  // The connection held, or null before the first Acquire.
  pg_conn* Held() const noexcept { return connection_.get(); }
  // Whether the connection held was taken from the pool (it may have died while it was kept).
  bool Reused() const noexcept { return reused_; }
  // Closes a kept connection found dead; the next Acquire opens a new one, never another kept one.
  void Replace() noexcept;

  // The connection may not be kept: an error, a cancel, a failed commit or an open transaction.
  void MarkUnfit() noexcept { fit_ = false; }
  // A statement may have changed the session (a write, a BEGIN, a sequence's next value): it is reset
  // before the connection is kept.
  void MarkWritten() noexcept { written_ = true; }
  bool Written() const noexcept { return written_; }
  // Whether the connection would go back to the pool now: the shared definition, reuse on, fit, idle
  // outside any transaction.
  bool Keepable() const;

 private:
  const ConnectionDefinition& definition_;
  const bool pooled_;
  PgConn connection_;
  // The connection being opened ahead, on its thread (valid until taken).
  std::future<PgConn> opening_;
  bool reused_ = false;
  bool fresh_only_ = false;
  bool fit_ = true;
  bool written_ = false;
};

}  // namespace korvanta
