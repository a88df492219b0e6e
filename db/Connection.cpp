#include "db/Connection.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "common/ClientLeftSignal.h"
#include "common/StatementGate.h"
#include "common/WorkWaiter.h"
#include "db/DatabaseError.h"

namespace korvanta {

namespace {

using Clock = std::chrono::steady_clock;

// The most of a COPY's data handed to the client library at a time.
constexpr std::size_t kCopyPiece = 64 * 1024;

// The number of rows a statement's result says it touched.
int64_t RowsTouched(const PgResult& result) {
  const char* tuples = PQcmdTuples(result.get());
  int64_t count = 0;
  std::from_chars(tuples, tuples + std::strlen(tuples), count);
  return count;
}

}  // namespace

Connection::Connection(std::string_view definition_name)
    : definition_(&FindConnectionDefinition(definition_name)),
      lease_(*definition_, definition_name == CONEXAO_SERVIDOR_DBTERVANDA) {}

Connection::~Connection() {
  if (lease_.Held() == nullptr) return;
  // A list left unfinished (its answer refused midway): the database stops sending it.
  if (streaming_) Cancel();
  // Back into the pool only outside any transaction, with the session reset after a write (a trigger of
  // the office system may have set something). A connection that only read (a list: no trigger fires on a
  // select) needs no reset. The lease gives the connection back or closes it.
  if (in_transaction_) {
    lease_.MarkUnfit();
  } else if (lease_.Written() && lease_.Keepable()) {
    try {
      RunOnce("discard all", {});
    } catch (...) {
      lease_.MarkUnfit();
    }
  }
}

// A kept connection that died since it was last used never fails a request: the first statement of the
// operation, a BEGIN or a read, runs again on a new connection. Never after a write or a COMMIT.
template <typename Start>
void Connection::StartStatement(bool retryable, const Start& start) {
  try {
    start();
  } catch (const ConnectionLost&) {
    if (!(retryable && statements_ == 0 && lease_.Reused())) throw;
    streaming_ = false;
    lease_.Replace();
    start();
  }
  ++statements_;
}

PgResult Connection::Run(const char* sql, const Params& params, bool expect_rows, bool retryable) {
  PgResult result;
  StartStatement(retryable, [&] { result = RunOnce(sql, params); });
  const ExecStatusType status = PQresultStatus(result.get());
  if (expect_rows && status != PGRES_TUPLES_OK) throw DatabaseError("statement returned no rows", "");
  return result;
}

// Sends the statement and waits for its answer on the connection's socket, within the statement timeout.
// Past it the statement is cancelled; any failure leaves the connection unfit for reuse.
PgResult Connection::RunOnce(const char* sql, const Params& params) {
  Send(sql, params, false);
  PgResult last;
  while (PgResult next = Receive()) {
    last = std::move(next);
  }
  if (!last) Fail("");
  return last;
}

void Connection::Fail(const std::string& sqlstate) {
  lease_.MarkUnfit();
  PGconn* connection = lease_.Held();
  // A connection the database closed reports no SQLSTATE: say it is one (08006, connection failure).
  const bool broken = connection == nullptr || PQstatus(connection) != CONNECTION_OK;
  DatabaseError::Raise(ClientMessage(connection), broken && sqlstate.empty() ? "08006" : sqlstate);
}

void Connection::TimedOut() {
  Cancel();
  // Nobody waits for the rows any more (the request's client left): the statement was called off.
  if (ClientLeftSignal::Requested()) throw WorkCalledOff();
  throw StatementTimedOut("canceling statement due to statement timeout (KORVANTA_DB_STATEMENT_TIMEOUT " +
                          std::to_string(definition_->statement_timeout_seconds) + " s)");
}

void Connection::Restart() {
  const int timeout = definition_->statement_timeout_seconds;
  deadline_ = timeout > 0 ? Clock::now() + std::chrono::seconds(timeout) : Clock::time_point::max();
}

// Waits until the socket can be read (and written, while `writing`); false once the deadline has passed or
// the work of this thread has been called off (looked at every 100 ms while someone may call it off).
bool Connection::Wait(bool writing) {
  const auto forever = Clock::time_point::max();
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
  if (deadline_ != forever && left.count() <= 0) return false;
  if (ClientLeftSignal::Requested()) return false;
  int timeout = deadline_ == forever ? -1 : static_cast<int>(left.count());
  constexpr int kLookAtStop = 100;
  const bool watched = ClientLeftSignal::Watched();
  if (watched && (timeout < 0 || timeout > kLookAtStop)) timeout = kLookAtStop;
  const int ready = WorkWaiter::Socket(PQsocket(lease_.Held()), writing, timeout);
  if (ready < 0) return errno == EINTR;  // interrupted: look again
  if (ready > 0) return true;
  // Nothing yet: while watched, look again unless called off or out of time.
  return watched && !ClientLeftSignal::Requested() && (deadline_ == forever || Clock::now() < deadline_);
}

void Connection::Send(const char* sql, const Params& params, bool row_by_row) {
  PGconn* connection = lease_.Acquire();
  // What the work of this thread reads is fixed from here on: its gate closes (common/StatementGate.h).
  StatementGate::StatementStarts();
  Restart();
  // Results in binary form: values come out the same whatever the database's DateStyle, locale or
  // extra_float_digits are.
  if (PQsendQueryParams(connection, sql, params.Count(), params.Types(), params.Values(), params.Lengths(),
                        params.Formats(), 1) == 0) {
    Fail("");
  }
  if (row_by_row) PQsetSingleRowMode(connection);
  Flush();
}

void Connection::Flush() {
  PGconn* connection = lease_.Held();
  for (int flushed; (flushed = PQflush(connection)) != 0;) {
    if (flushed < 0) Fail("");
    if (!Wait(true)) TimedOut();
    if (PQconsumeInput(connection) == 0) Fail("");
  }
}

// The database answers the COPY with a request for its data; while the data goes, what the database says
// stays unread (a value it refuses ends the COPY, and it drops the rest of the data), and its answer comes
// after the end of the data.
PgResult Connection::CopyOnce(const char* sql, const CopyRows& rows) {
  Send(sql, {}, false);
  PgResult started = Receive();
  if (!started || PQresultStatus(started.get()) != PGRES_COPY_IN) {
    lease_.MarkUnfit();
    while (Receive()) {
    }
    throw DatabaseError("the statement does not copy data from the client", "");
  }
  PGconn* connection = lease_.Held();
  bool sending = true;  // until the client library has no COPY to send to any more (the connection broke)
  for (std::string_view piece : rows.Pieces()) {
    while (sending && !piece.empty()) {
      const std::size_t size = std::min(piece.size(), kCopyPiece);
      const int put = PQputCopyData(connection, piece.data(), static_cast<int>(size));
      // No room for the piece even after sending what it held: the client library is out of memory.
      if (put == 0) Fail("");
      sending = put > 0;
      if (sending) {
        piece.remove_prefix(size);
        Flush();
      }
    }
  }
  if (sending && PQputCopyEnd(connection, nullptr) > 0) Flush();
  PgResult last;
  while (PgResult next = Receive()) {
    // Still copying: the data could not be sent (the connection broke on its way).
    if (PQresultStatus(next.get()) == PGRES_COPY_IN) Fail("");
    last = std::move(next);
  }
  if (!last) Fail("");
  return last;
}

PgResult Connection::Receive() {
  PGconn* connection = lease_.Held();
  while (PQisBusy(connection) != 0) {
    if (!Wait(false)) TimedOut();
    if (PQconsumeInput(connection) == 0) Fail("");
  }
  PgResult result(PQgetResult(connection));
  if (!result) return result;
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && status != PGRES_SINGLE_TUPLE &&
      status != PGRES_COPY_IN) {
    lease_.MarkUnfit();
    // The statement's end follows its error: take it, so that the connection is idle again (and a list
    // that failed midway has nothing left to cancel).
    while (PgResult rest{PQgetResult(connection)}) {
    }
    streaming_ = false;
    ThrowResultError(result.get(), connection);
  }
  return result;
}

void Connection::StreamQuery(const char* sql, const Params& params, bool row_by_row) {
  StartStatement(true, [&] {
    Send(sql, params, row_by_row);
    streaming_ = true;
    pending_ = Receive();
  });
}

PgResult Connection::NextRows() {
  if (!streaming_) return nullptr;
  PgResult result = pending_ ? std::move(pending_) : Receive();
  // Row by row, every row comes as a result of its own and the statement ends with a result without rows;
  // else one result holds them all. Then nothing.
  if (result && PQresultStatus(result.get()) == PGRES_SINGLE_TUPLE) {
    Restart();  // the next row may take the statement timeout again
    return result;
  }
  const bool whole = result && PQntuples(result.get()) > 0;
  while (PgResult rest = Receive()) {
  }
  streaming_ = false;
  return whole ? std::move(result) : nullptr;
}

// Asks the database to stop the statement (as a new short connection of its own, which a pooler passes
// on), waits a moment for it to end, and leaves the connection unfit for reuse either way.
void Connection::Cancel() noexcept {
  lease_.MarkUnfit();
  PGconn* connection = lease_.Held();
  if (connection == nullptr) return;
  if (PGcancel* cancel = PQgetCancel(connection)) {
    // The request goes out on a connection of its own, which blocks until the server has it.
    WorkWaiter::Blocking([cancel] {
      char error[256];
      return PQcancel(cancel, error, sizeof error);
    });
    PQfreeCancel(cancel);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (PQisBusy(connection) != 0 && Clock::now() < deadline) {
    if (WorkWaiter::Socket(PQsocket(connection), false, 100) > 0 && PQconsumeInput(connection) == 0) break;
  }
  if (PQisBusy(connection) == 0) {
    while (PgResult ignored{PQgetResult(connection)}) {
    }
  }
  // The connection is closed with the object; an operation that goes on would find it unfit anyway.
}

int64_t Connection::CurrencyScale() {
  // money carries as many decimals as the database's lc_monetary says: ask for the money value of 1.
  if (currency_scale_ == 0) currency_scale_ = QueryWholeNumber("select 1::numeric::money");
  return currency_scale_;
}

RowSet Connection::Query(const char* sql, const Params& params) {
  PgResult result = Run(sql, params, true, true);
  const int64_t scale = RowSet::HoldsMoney(result.get()) ? CurrencyScale() : 0;
  return RowSet(std::move(result), scale, definition_->memory);
}

int64_t Connection::QueryWholeNumber(const char* sql, const Params& params) {
  lease_.MarkWritten();  // a sequence's next value changes the session's state (its last value)
  const RowSet rows(Run(sql, params, true, true), 0);
  if (rows.RowCount() != 1 || rows.ColumnCount() != 1 || rows.IsNull(0, 0)) {
    throw DatabaseError("expected one value, the statement gave " + std::to_string(rows.RowCount()) +
                            " rows of " + std::to_string(rows.ColumnCount()) + " columns",
                        "");
  }
  return rows.GetInt64(0, 0);
}

int64_t Connection::Execute(const char* sql, const Params& params) {
  lease_.MarkWritten();
  return RowsTouched(Run(sql, params, false, false));
}

int64_t Connection::Copy(const char* sql, const CopyRows& rows) {
  lease_.MarkWritten();
  PgResult result;
  StartStatement(false, [&] { result = CopyOnce(sql, rows); });
  return RowsTouched(result);
}

void Connection::StartTransaction() {
  lease_.MarkWritten();
  Run("begin", {}, false, true);
  in_transaction_ = true;
}

void Connection::Commit() {
  in_transaction_ = false;
  const PgResult result = Run("commit", {}, false, false);
  // COMMIT of a transaction that failed answers ROLLBACK without an error.
  if (std::strcmp(PQcmdStatus(result.get()), "ROLLBACK") == 0) {
    lease_.MarkUnfit();
    throw DatabaseError("the transaction was rolled back by the database", "40000");
  }
}

void Connection::Rollback() noexcept {
  // After a failed commit the database has already ended the transaction: nothing to roll back.
  if (!std::exchange(in_transaction_, false)) return;
  if (lease_.Held() == nullptr || PQstatus(lease_.Held()) != CONNECTION_OK) return;
  try {
    RunOnce("rollback", {});
  } catch (...) {
    lease_.MarkUnfit();
  }
}

// ---------------------------------------------------------------------------------------------------------
// Readiness

bool DatabaseAnswers(std::chrono::seconds within) noexcept {
  try {
    ConnectionDefinition definition = FindConnectionDefinition(CONEXAO_SERVIDOR_DBTERVANDA);
    definition.connect_timeout_seconds =
        static_cast<int>(std::max<std::chrono::seconds::rep>(within.count(), 2));
    definition.statement_timeout_seconds = static_cast<int>(within.count());
    Connection connection(definition);
    return connection.QueryWholeNumber("select 1") == 1;
  } catch (...) {
    return false;
  }
}

}  // namespace korvanta
