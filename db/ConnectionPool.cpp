#include "db/ConnectionPool.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/WorkLocals.h"
#include "common/WorkWaiter.h"

namespace korvanta {

namespace {

using Clock = std::chrono::steady_clock;

// Kept connections of the shared definition. Taken most recently used first, so that the ones used least
// grow old and are closed.
class ConnectionPool {
 public:
  ~ConnectionPool() { Close(); }

  void Configure(const ConnectionPoolSettings& settings) {
    std::lock_guard lock(mutex_);
    settings_ = settings;
    if (settings_.size > 0 && !reaper_.joinable()) reaper_ = std::thread([this] { Reap(); });
  }

  bool Enabled() const {
    std::lock_guard lock(mutex_);
    return settings_.size > 0 && !closed_;
  }

  // A kept connection, or nothing.
  PgConn Take() {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return nullptr;
    PgConn connection = std::move(idle_.back().connection);
    idle_.pop_back();
    return connection;
  }

  // Keeps `connection` when there is room; closes it otherwise.
  void Give(PgConn connection) {
    std::unique_lock lock(mutex_);
    if (closed_ || static_cast<int>(idle_.size()) >= settings_.size) {
      lock.unlock();
      Closed(std::move(connection));
      return;
    }
    idle_.push_back({std::move(connection), Clock::now()});
  }

  void Opened() { open_.fetch_add(1); }
  void Closed(PgConn connection) {
    if (!connection) return;
    connection.reset();
    open_.fetch_sub(1);
  }

  void Close() noexcept {
    std::vector<Idle> closing;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      closing.swap(idle_);
    }
    woken_.notify_all();
    if (reaper_.joinable()) reaper_.join();
    for (Idle& idle : closing)
      Closed(std::move(idle.connection));
  }

  ConnectionPoolStats Now() const {
    std::lock_guard lock(mutex_);
    return {open_.load(), static_cast<int>(idle_.size())};
  }

 private:
  struct Idle {
    PgConn connection;
    Clock::time_point since;
  };

  // Closes connections idle longer than the limit, waking up often enough to keep to it; a stop wakes it
  // at once.
  void Reap() {
    std::unique_lock lock(mutex_);
    while (!closed_) {
      const auto limit = settings_.idle;
      woken_.wait_for(lock, std::max<Clock::duration>(limit / 4, std::chrono::milliseconds(100)));
      if (closed_) break;
      const auto now = Clock::now();
      std::vector<Idle> old;
      // The oldest are at the front.
      while (!idle_.empty() && now - idle_.front().since >= limit) {
        old.push_back(std::move(idle_.front()));
        idle_.erase(idle_.begin());
      }
      lock.unlock();
      for (Idle& idle : old)
        Closed(std::move(idle.connection));
      lock.lock();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable woken_;
  ConnectionPoolSettings settings_;
  std::vector<Idle> idle_;
  std::atomic<int> open_{0};
  bool closed_ = false;
  std::thread reaper_;
};

ConnectionPool& Pool() {
  static ConnectionPool pool;
  return pool;
}

// A kept connection the database or a pooler has ended meanwhile (a restart, an idle timeout,
// pg_terminate_backend) has sent its last words or closed: its socket reads as ready. A live idle one has
// nothing to say.
bool StillAlive(PGconn* connection) {
  if (PQstatus(connection) != CONNECTION_OK || PQtransactionStatus(connection) != PQTRANS_IDLE) return false;
  pollfd socket{PQsocket(connection), POLLIN, 0};
  return ::poll(&socket, 1, 0) == 0;
}

}  // namespace

void ConfigureConnectionPool(const ConnectionPoolSettings& settings) {
  Pool().Configure(settings);
}

void CloseConnectionPool() noexcept {
  Pool().Close();
}

ConnectionPoolStats ConnectionPoolNow() noexcept {
  return Pool().Now();
}

ConnectionLease::~ConnectionLease() {
  // A connection opened ahead and never used (the upload it was for could not be read) is closed with
  // `opening_`, which waits for its thread; a failure to open it was reported there.
  // A connection of a definition of its own is closed by its owner.
  if (!connection_ || !pooled_) return;
  if (Keepable())
    Pool().Give(std::move(connection_));
  else
    Pool().Closed(std::move(connection_));
}

void ConnectionLease::OpenAhead() {
  if (connection_ || opening_.valid() || WorkWaiter::Suspends()) return;
  if (pooled_ && Pool().Enabled() && Pool().Now().idle > 0) return;
  // The opening thread reports under the caller's request, as the caller would.
  WorkLocals locals = WorkLocals::Here();
  opening_ = std::async(std::launch::async, [&definition = definition_, locals]() mutable {
    WorkLocals::Here() = locals;
    return OpenConnection(definition);
  });
}

pg_conn* ConnectionLease::Acquire() {
  if (connection_) return connection_.get();
  if (opening_.valid()) {
    connection_ = opening_.get();
    if (pooled_) Pool().Opened();
    reused_ = false;
    fit_ = true;
    return connection_.get();
  }
  if (pooled_ && !fresh_only_ && Pool().Enabled()) {
    while (PgConn kept = Pool().Take()) {
      if (StillAlive(kept.get())) {
        connection_ = std::move(kept);
        reused_ = true;
        return connection_.get();
      }
      Pool().Closed(std::move(kept));
    }
  }
  // A new connection's login blocks and computes: never on the event loop.
  PgConn opened = WorkWaiter::Blocking([this] { return OpenConnection(definition_); });
  if (pooled_) Pool().Opened();
  connection_ = std::move(opened);
  reused_ = false;
  fit_ = true;
  return connection_.get();
}

void ConnectionLease::Replace() noexcept {
  Pool().Closed(std::move(connection_));
  fresh_only_ = true;
}

bool ConnectionLease::Keepable() const {
  return pooled_ && connection_ && fit_ && Pool().Enabled() &&
         PQtransactionStatus(connection_.get()) == PQTRANS_IDLE;
}

}  // namespace korvanta
