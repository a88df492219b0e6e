#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/DateTime.h"
#include "common/Error.h"
#include "common/MemoryAccount.h"

struct pg_conn;
struct pg_result;

namespace korvanta {

// Owners of libpq's handles: a result is cleared and a connection closed when its owner goes.
struct PgResultDeleter {
  void operator()(pg_result* result) const noexcept;
};
struct PgConnDeleter {
  void operator()(pg_conn* connection) const noexcept;
};
using PgResult = std::unique_ptr<pg_result, PgResultDeleter>;
using PgConn = std::unique_ptr<pg_conn, PgConnDeleter>;

// The one named set of connection parameters every service operation connects with.
inline constexpr std::string_view CONEXAO_SERVIDOR_DBTERVANDA = "CONEXAO_SERVIDOR_DBTERVANDA";

struct ConnectionDefinition {
  std::string name;
  std::string server;    // host; empty: the client library's default
  std::string database;  // empty: the client library's default
  std::string user_name;
  std::string password;
  std::string port = "5432";
  int connect_timeout_seconds = 10;
  // How long one statement may run (waiting on a lock included) before it is cancelled; 0: no bound.
  int statement_timeout_seconds = 120;
};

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

// Registers `definition` under its name, replacing an earlier one. Called at start-up before any request
// can run; read-only afterwards.
void RegisterConnectionDefinition(ConnectionDefinition definition);
const ConnectionDefinition& FindConnectionDefinition(std::string_view name);

// Where the time to open each database connection is reported, in seconds, with whether it opened.
// Nothing by default; set at start-up, before any request runs, and only read afterwards.
using ConnectObserver = void (*)(double seconds, bool connected) noexcept;
void SetConnectObserver(ConnectObserver observer) noexcept;

// True when a new connection from the shared definition opens and answers "select 1" within `within`
// (libpq waits 2 s at the least for a connection). Never throws.
bool DatabaseAnswers(std::chrono::seconds within) noexcept;

// An error reported by the database or the client library.
class DatabaseError : public Error {
 public:
  DatabaseError(const std::string& message, std::string sqlstate, std::string table = {},
                std::string column = {}, std::string constraint = {})
      : Error("EPgNativeException", message) {
    names_.sqlstate = std::move(sqlstate);
    names_.table = std::move(table);
    names_.column = std::move(column);
    names_.constraint = std::move(constraint);
  }
  const std::string& SqlState() const noexcept { return names_.sqlstate; }
};

// A one-dimensional array parameter in PostgreSQL's binary form, so that one statement execution can
// carry any number of rows (unnest($1::int4[], $2::text[], ...)).
class ArrayParam {
 public:
  enum class Element { kInt4, kFloat8, kText, kTimestamp };
  explicit ArrayParam(Element element);

  void Append(int32_t value);
  void Append(double value);
  void Append(std::string_view text);
  void AppendTimestamp(const DateTime& value);
  void AppendNull();

  uint32_t ArrayType() const noexcept;
  // The finished binary value.
  std::string Finish() &&;

 private:
  void AppendLength(int32_t length);
  Element element_;
  std::string bytes_;
  int32_t count_ = 0;
  bool has_null_ = false;
};

// Typed parameters $1, $2, ... of one statement, in order. Text values are passed without a type, so the
// database converts them to the type of the column they meet; numbers and dates carry their type and
// are written in forms that do not depend on the database's DateStyle or locale.
class Params {
 public:
  Params() = default;
  Params(Params&&) noexcept = default;
  Params& operator=(Params&&) noexcept = default;
  Params(const Params&) = delete;
  Params& operator=(const Params&) = delete;

  // Throws DatabaseError when `value` holds a NUL character.
  Params& Text(std::string_view value);
  // A long text (a photo in Base64) passed without a copy: `value` must outlive the execution.
  Params& LongText(std::string_view value);
  Params& Integer(int32_t value);
  Params& Float(double value);
  Params& Date(const DateTime& value);
  Params& Timestamp(const DateTime& value);
  Params& Array(ArrayParam&& array);

  int Count() const noexcept { return static_cast<int>(types_.size()); }
  const uint32_t* Types() const noexcept { return types_.data(); }
  const char* const* Values() const noexcept { return values_.data(); }
  const int* Lengths() const noexcept { return lengths_.data(); }
  const int* Formats() const noexcept { return formats_.data(); }

 private:
  Params& Add(uint32_t type, std::string_view value, bool owned, int format);
  std::vector<uint32_t> types_;
  std::vector<const char*> values_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
  std::vector<std::unique_ptr<std::string>> owned_;  // stable addresses for copied values
};

// The kinds of value a result column holds, from its PostgreSQL type.
enum class ColumnKind {
  kText,       // text, varchar, name, "char"
  kUuid,       // uuid, written as text
  kFixedText,  // char(n): trailing blanks are dropped
  kInteger,    // smallint, integer
  kBigInt,     // bigint
  kDecimal,    // numeric
  kFloat,      // real, double precision
  kCurrency,   // money
  kBoolean,
  kDate,
  kTime,      // time, timetz
  kDateTime,  // timestamp, timestamptz
  kBytes,     // bytea
  kUnsupported
};

// The rows of one query, in PostgreSQL's binary form. Owns its result.
class RowSet {
 public:
  // Counts the result against the server's memory budget; throws MemoryBudgetExceeded beyond it.
  RowSet(PgResult result, int64_t currency_scale);

  int RowCount() const noexcept;
  int ColumnCount() const noexcept;
  std::string_view ColumnName(int column) const;
  ColumnKind Kind(int column) const { return kinds_.at(column); }
  bool IsNull(int row, int column) const;
  // The value's bytes in binary form.
  std::string_view Raw(int row, int column) const;
  // Units of the smallest money fraction per unit (100 when money has two decimals).
  int64_t CurrencyScale() const noexcept { return currency_scale_; }

  // Typed reads of whole-number columns (any of smallint, integer, bigint).
  int64_t GetInt64(int row, int column) const;

 private:
  PgResult result_;
  MemoryCharge charge_;
  std::vector<ColumnKind> kinds_;
  int64_t currency_scale_;
};

// A connection made from a registered definition. The database connection is opened (or, with reuse on,
// taken from the pool) by the first statement or the start of a transaction, and closed (or given back)
// when the object goes. Every statement waits for its answer no longer than the definition's statement
// timeout; past it the statement is cancelled and the connection is never reused.
class Connection {
 public:
  explicit Connection(std::string_view definition_name = CONEXAO_SERVIDOR_DBTERVANDA);
  // A connection from `definition`, which must outlive it; never pooled.
  explicit Connection(const ConnectionDefinition& definition) : definition_(&definition) {}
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

  // Starts a statement whose rows are then taken one at a time (libpq's single-row mode), so that a long
  // list is never held whole; NextRow gives each row as a result of its own, then nothing. While rows are
  // pending no other statement may run on the connection.
  void StreamQuery(const char* sql, const Params& params = {});
  PgResult NextRow();
  // The money scale of a row of a stream (rows with money columns need it): asked for once the stream has
  // ended, since nothing else may run before.
  int64_t CurrencyScaleAfterStream() { return CurrencyScale(); }

  void StartTransaction();
  void Commit();
  // Rolls back the transaction StartTransaction began, when it is still open; a broken connection is ignored.
  void Rollback() noexcept;
  bool InTransaction() const noexcept { return in_transaction_; }

 private:
  pg_conn* Native();
  // Runs one statement. `retryable`: it is the operation's first and no write (a BEGIN or a read), so a
  // connection-level failure on a reused connection is tried once more on a new one.
  PgResult Run(const char* sql, const Params& params, bool expect_rows, bool retryable = false);
  PgResult RunOnce(const char* sql, const Params& params);
  void Send(const char* sql, const Params& params, bool row_by_row);
  PgResult Receive();  // the statement's next result, null after the last
  bool Wait(bool writing);
  void Restart();  // the statement timeout runs from now
  [[noreturn]] void Fail(const std::string& sqlstate);
  [[noreturn]] void TimedOut();
  void Cancel() noexcept;
  int64_t CurrencyScale();

  const ConnectionDefinition* definition_;
  bool pooled_ = false;  // from the shared definition: may be reused
  PgConn connection_;
  bool reused_ = false;      // taken from the pool
  bool fresh_only_ = false;  // a kept one failed: the next is a new connection
  bool healthy_ = true;      // no error, no cancel: may go back to the pool
  int statements_ = 0;       // run on this connection in this operation
  bool wrote_ = false;       // ran more than reads: the session is reset before the connection is kept
  bool streaming_ = false;   // rows of a StreamQuery still to come
  PgResult pending_;         // the first of them, taken by StreamQuery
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

 private:
  Connection& connection_;
};

}  // namespace korvanta
