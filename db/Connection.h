#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/ConnectionDefinition.h"
#include "db/ConnectionPool.h"
#include "db/CopyRows.h"
#include "db/Params.h"
#include "db/PgHandles.h"
#include "db/RowSet.h"

namespace korvanta {

// A connection made from a registered definition. The database connection is opened (or, with reuse on,
// taken from the pool) by the first statement or the start of a transaction, and closed (or given back)
// when the object goes. Every statement waits for its answer no longer than the definition's statement
// timeout; past it the statement is cancelled and the connection is never reused.
class Connection {
 public:
  explicit Connection(std::string_view definition_name = CONEXAO_SERVIDOR_DBTERVANDA);
  // A connection from `definition`, which must outlive it; never pooled.
  explicit Connection(const ConnectionDefinition& definition)
      : definition_(&definition), lease_(definition, false) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs a statement that returns rows.
  RowSet Query(const char* sql, const Params& params = {});
  // Runs a statement that returns exactly one row of one whole-number column (a sequence's next value);
  // any other shape is an error.
  int64_t QueryWholeNumber(const char* sql, const Params& params = {});
  // Runs a statement for its effect; returns the number of rows it touched.
  int64_t Execute(const char* sql, const Params& params = {});
  // Runs a COPY ... FROM STDIN with `rows` as its data; returns the number of rows it stored. The data goes
  // out piece by piece, each sent before the next is handed to the client library, which so never holds
  // more than one piece of it: a photo goes from the request's body to the socket without a copy of its own.
  int64_t Copy(const char* sql, const CopyRows& rows);

  // Starts a statement whose rows are then taken one at a time (libpq's single-row mode), so that a long
  // list is never held whole; NextRows gives each row as a result of its own, then nothing. With
  // `row_by_row` false (a list expected to be small) NextRows gives every row in one result, then nothing.
  // While rows are pending no other statement may run on the connection.
  void StreamQuery(const char* sql, const Params& params = {}, bool row_by_row = true);
  PgResult NextRows();
  // The money scale of a row of a stream (rows with money columns need it): asked for once the stream has
  // ended, since nothing else may run before.
  int64_t CurrencyScaleAfterStream() { return CurrencyScale(); }
  // The account the rows of this connection's definition count against (none: uncounted).
  MemoryAccount* Memory() const noexcept { return definition_->memory; }
  // Where this connection's definition reports (none: nowhere).
  const DatabaseReporter* Reporter() const noexcept { return definition_->reporter; }

  // Starts opening the database connection now, on a thread of its own, when none is kept idle: a new
  // connection's backend start and login (tens of milliseconds) then run while the caller reads its
  // upload. Its first statement takes it, or reports why it did not open.
  void OpenAhead() { lease_.OpenAhead(); }

  void StartTransaction();
  void Commit();
  // Rolls back the transaction StartTransaction began, when it is still open; a broken connection is ignored.
  void Rollback() noexcept;
  bool InTransaction() const noexcept { return in_transaction_; }

 private:
  // Starts the operation's statement with `start` (which sends it and takes its first result) and counts
  // it. `retryable`: a BEGIN or a read, so a connection-level failure of the operation's first statement
  // on a reused connection is tried once more on a new one.
  template <typename Start>
  void StartStatement(bool retryable, const Start& start);
  // Runs one statement to its end (see StartStatement for `retryable`).
  PgResult Run(const char* sql, const Params& params, bool expect_rows, bool retryable);
  PgResult RunOnce(const char* sql, const Params& params);
  PgResult CopyOnce(const char* sql, const CopyRows& rows);
  void Send(const char* sql, const Params& params, bool row_by_row);
  void Flush();        // sends what the client library holds
  PgResult Receive();  // the statement's next result, null after the last
  bool Wait(bool writing);
  void Restart();  // the statement timeout runs from now
  [[noreturn]] void Fail(const std::string& sqlstate);
  [[noreturn]] void TimedOut();
  void Cancel() noexcept;
  int64_t CurrencyScale();

  const ConnectionDefinition* definition_;
  ConnectionLease lease_;
  int statements_ = 0;      // run in this operation
  bool streaming_ = false;  // rows of a StreamQuery still to come
  PgResult pending_;        // the first of them, taken by StreamQuery
  std::chrono::steady_clock::time_point deadline_{};
  bool in_transaction_ = false;
  int64_t currency_scale_ = 0;
};

// A transaction on a connection: started on construction, rolled back on destruction unless committed.
class Transaction {
 public:
  explicit Transaction(Connection& connection) : connection_(connection) { connection_.StartTransaction(); }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (connection_.InTransaction()) connection_.Rollback();
  }
  void Commit() { connection_.Commit(); }
  void Rollback() noexcept { connection_.Rollback(); }
  // Where a failure of the transaction's work is reported: its connection's.
  const DatabaseReporter* Reporter() const noexcept { return connection_.Reporter(); }

 private:
  Connection& connection_;
};

// True when a new connection from the shared definition opens and answers "select 1" within `within`
// (libpq waits 2 s at the least for a connection). Never throws.
bool DatabaseAnswers(std::chrono::seconds within) noexcept;

}  // namespace korvanta
