#include "db/Database.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "common/Formats.h"

namespace korvanta {

namespace {

// PostgreSQL type OIDs the server reads and binds.
enum : Oid {
  kBoolOid = 16,
  kByteaOid = 17,
  kCharOid = 18,
  kNameOid = 19,
  kInt8Oid = 20,
  kInt2Oid = 21,
  kInt4Oid = 23,
  kTextOid = 25,
  kFloat4Oid = 700,
  kFloat8Oid = 701,
  kMoneyOid = 790,
  kBpcharOid = 1042,
  kVarcharOid = 1043,
  kDateOid = 1082,
  kTimeOid = 1083,
  kTimestampOid = 1114,
  kTimestampTzOid = 1184,
  kTimeTzOid = 1266,
  kNumericOid = 1700,
  kUuidOid = 2950,
  kInt4ArrayOid = 1007,
  kTextArrayOid = 1009,
  kFloat8ArrayOid = 1022,
  kTimestampArrayOid = 1115,
};

ConnectObserver connect_observer = nullptr;

std::vector<ConnectionDefinition>& Definitions() {
  static std::vector<ConnectionDefinition> definitions;
  return definitions;
}

ColumnKind KindOf(Oid type) {
  switch (type) {
    case kTextOid:
    case kVarcharOid:
    case kNameOid:
    case kCharOid:
      return ColumnKind::kText;
    case kUuidOid:
      return ColumnKind::kUuid;
    case kBpcharOid:
      return ColumnKind::kFixedText;
    case kInt2Oid:
    case kInt4Oid:
      return ColumnKind::kInteger;
    case kInt8Oid:
      return ColumnKind::kBigInt;
    case kNumericOid:
      return ColumnKind::kDecimal;
    case kFloat4Oid:
    case kFloat8Oid:
      return ColumnKind::kFloat;
    case kMoneyOid:
      return ColumnKind::kCurrency;
    case kBoolOid:
      return ColumnKind::kBoolean;
    case kDateOid:
      return ColumnKind::kDate;
    case kTimeOid:
    case kTimeTzOid:
      return ColumnKind::kTime;
    case kTimestampOid:
    case kTimestampTzOid:
      return ColumnKind::kDateTime;
    case kByteaOid:
      return ColumnKind::kBytes;
    default:
      return ColumnKind::kUnsupported;
  }
}

std::string TrimmedMessage(const char* message) {
  std::string text = message == nullptr ? std::string() : std::string(message);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  return text;
}

[[noreturn]] void ThrowResultError(const PGresult* result, const PGconn* connection) {
  std::string message = TrimmedMessage(result != nullptr ? PQresultErrorMessage(result) : "");
  if (message.empty()) message = TrimmedMessage(PQerrorMessage(connection));
  auto field = [result](int code) -> std::string {
    const char* value = result != nullptr ? PQresultErrorField(result, code) : nullptr;
    return value != nullptr ? value : "";
  };
  throw DatabaseError(message, field(PG_DIAG_SQLSTATE), field(PG_DIAG_TABLE_NAME), field(PG_DIAG_COLUMN_NAME),
                      field(PG_DIAG_CONSTRAINT_NAME));
}

template <typename T>
void AppendBigEndian(std::string& out, T value) {
  using Unsigned = std::make_unsigned_t<T>;
  auto bits = static_cast<Unsigned>(value);
  for (int shift = (sizeof(T) - 1) * 8; shift >= 0; shift -= 8)
    out += static_cast<char>((bits >> shift) & 0xFF);
}

int64_t MicrosecondsSince2000(const DateTime& value) {
  const int64_t days = DaysFromCivil(value.year, value.month, value.day) - DaysFromCivil(2000, 1, 1);
  const int64_t seconds = ((days * 24 + value.hour) * 60 + value.minute) * 60 + value.second;
  return seconds * 1000000 + value.millisecond * 1000;
}

}  // namespace

void PgResultDeleter::operator()(pg_result* result) const noexcept {
  PQclear(result);
}

void PgConnDeleter::operator()(pg_conn* connection) const noexcept {
  PQfinish(connection);
}

void SetConnectObserver(ConnectObserver observer) noexcept {
  connect_observer = observer;
}

void RegisterConnectionDefinition(ConnectionDefinition definition) {
  for (ConnectionDefinition& existing : Definitions()) {
    if (existing.name == definition.name) {
      existing = std::move(definition);
      return;
    }
  }
  Definitions().push_back(std::move(definition));
}

const ConnectionDefinition& FindConnectionDefinition(std::string_view name) {
  for (const ConnectionDefinition& definition : Definitions())
    if (definition.name == name) return definition;
  throw Error("EFDException", "Connection definition [" + std::string(name) + "] is not found");
}

// ---------------------------------------------------------------------------------------------------------
// Parameters

ArrayParam::ArrayParam(Element element) : element_(element) {
  bytes_.reserve(256);
}

void ArrayParam::AppendLength(int32_t length) {
  AppendBigEndian(bytes_, length);
  ++count_;
}

void ArrayParam::Append(int32_t value) {
  AppendLength(4);
  AppendBigEndian(bytes_, value);
}

void ArrayParam::Append(double value) {
  AppendLength(8);
  AppendBigEndian(bytes_, std::bit_cast<uint64_t>(value));
}

void ArrayParam::Append(std::string_view text) {
  AppendLength(static_cast<int32_t>(text.size()));
  bytes_.append(text);
}

void ArrayParam::AppendTimestamp(const DateTime& value) {
  AppendLength(8);
  AppendBigEndian(bytes_, MicrosecondsSince2000(value));
}

void ArrayParam::AppendNull() {
  AppendLength(-1);
  has_null_ = true;
}

uint32_t ArrayParam::ArrayType() const noexcept {
  switch (element_) {
    case Element::kInt4:
      return kInt4ArrayOid;
    case Element::kFloat8:
      return kFloat8ArrayOid;
    case Element::kText:
      return kTextArrayOid;
    case Element::kTimestamp:
      return kTimestampArrayOid;
  }
  return 0;
}

std::string ArrayParam::Finish() && {
  Oid element_type = kTextOid;
  switch (element_) {
    case Element::kInt4:
      element_type = kInt4Oid;
      break;
    case Element::kFloat8:
      element_type = kFloat8Oid;
      break;
    case Element::kText:
      element_type = kTextOid;
      break;
    case Element::kTimestamp:
      element_type = kTimestampOid;
      break;
  }
  // Header: dimensions, null flag, element type, then size and lower bound of the one dimension.
  std::string header;
  AppendBigEndian<int32_t>(header, 1);
  AppendBigEndian<int32_t>(header, has_null_ ? 1 : 0);
  AppendBigEndian<uint32_t>(header, element_type);
  AppendBigEndian<int32_t>(header, count_);
  AppendBigEndian<int32_t>(header, 1);
  if (count_ == 0) {
    // An empty array has no dimensions.
    std::string empty;
    AppendBigEndian<int32_t>(empty, 0);
    AppendBigEndian<int32_t>(empty, 0);
    AppendBigEndian<uint32_t>(empty, element_type);
    return empty;
  }
  bytes_.insert(0, header);
  return std::move(bytes_);
}

Params& Params::Add(uint32_t type, std::string_view value, bool owned, int format) {
  const char* data = value.data();
  if (owned) {
    owned_.push_back(std::make_unique<std::string>(value));
    data = owned_.back()->c_str();
  }
  types_.push_back(type);
  values_.push_back(data);
  lengths_.push_back(static_cast<int>(value.size()));
  formats_.push_back(format);
  return *this;
}

Params& Params::Text(std::string_view value) {
  // Text parameters travel NUL-terminated: a NUL inside would silently cut the value short. The database
  // cannot store one anyway, so the value is refused whole.
  if (value.find('\0') != std::string_view::npos)
    throw DatabaseError("A text value holds a NUL character, which the database cannot store", "22021");
  return Add(0, value, true, 0);
}

Params& Params::LongText(std::string_view value) {
  // Binary format: the bytes go as they are, no terminating zero needed, no copy.
  return Add(0, value, false, 1);
}

Params& Params::Integer(int32_t value) {
  return Add(kInt4Oid, std::to_string(value), true, 0);
}

Params& Params::Float(double value) {
  std::array<char, 32> text{};
  auto [end, error] = std::to_chars(text.data(), text.data() + text.size(), value);
  return Add(kFloat8Oid, std::string_view(text.data(), end - text.data()), true, 0);
}

Params& Params::Date(const DateTime& value) {
  return Add(kDateOid, IsoDate(value), true, 0);
}

Params& Params::Timestamp(const DateTime& value) {
  return Add(kTimestampOid, IsoTimestamp(value), true, 0);
}

Params& Params::Array(ArrayParam&& array) {
  const uint32_t type = array.ArrayType();
  owned_.push_back(std::make_unique<std::string>(std::move(array).Finish()));
  types_.push_back(type);
  values_.push_back(owned_.back()->data());
  lengths_.push_back(static_cast<int>(owned_.back()->size()));
  formats_.push_back(1);
  return *this;
}

// ---------------------------------------------------------------------------------------------------------
// Rows

RowSet::RowSet(PgResult result, int64_t currency_scale)
    : result_(std::move(result)),
      charge_(MemoryCharge::Reserve(PQresultMemorySize(result_.get()))),
      currency_scale_(currency_scale) {
  const int columns = PQnfields(result_.get());
  kinds_.reserve(columns);
  for (int column = 0; column < columns; ++column)
    kinds_.push_back(KindOf(PQftype(result_.get(), column)));
}

int RowSet::RowCount() const noexcept {
  return PQntuples(result_.get());
}
int RowSet::ColumnCount() const noexcept {
  return PQnfields(result_.get());
}
std::string_view RowSet::ColumnName(int column) const {
  return PQfname(result_.get(), column);
}
bool RowSet::IsNull(int row, int column) const {
  return PQgetisnull(result_.get(), row, column) != 0;
}

std::string_view RowSet::Raw(int row, int column) const {
  return std::string_view(PQgetvalue(result_.get(), row, column), PQgetlength(result_.get(), row, column));
}

int64_t RowSet::GetInt64(int row, int column) const {
  const std::string_view raw = Raw(row, column);
  uint64_t bits = 0;
  for (unsigned char byte : raw)
    bits = (bits << 8) | byte;
  switch (raw.size()) {
    case 2:
      return static_cast<int16_t>(bits);
    case 4:
      return static_cast<int32_t>(bits);
    case 8:
      return static_cast<int64_t>(bits);
    default:
      throw Error("EDatabaseError", "Field '" + std::string(ColumnName(column)) + "' is not a whole number");
  }
}

// ---------------------------------------------------------------------------------------------------------
// Connections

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

// Failures that say the connection is gone rather than the statement was wrong: SQLSTATE class 08
// (connection exception) and 57P (the server shutting down, an administrator's termination).
bool ConnectionLevel(const DatabaseError& error) {
  const std::string& state = error.SqlState();
  return state.starts_with("08") || state.starts_with("57P");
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

Connection::Connection(std::string_view definition_name)
    : definition_(&FindConnectionDefinition(definition_name)),
      pooled_(definition_name == CONEXAO_SERVIDOR_DBTERVANDA) {}

Connection::~Connection() {
  if (!connection_) return;
  // A list left unfinished (its answer refused midway): the database stops sending it.
  if (streaming_) Cancel();
  if (pooled_) {
    // Back into the pool only when healthy and outside any transaction, with the session reset after a
    // write (a trigger of the office system may have set something). A connection that only read (a list:
    // no trigger fires on a select) needs no reset.
    if (healthy_ && !in_transaction_ && Pool().Enabled() &&
        PQtransactionStatus(connection_.get()) == PQTRANS_IDLE) {
      try {
        if (wrote_) RunOnce("discard all", {});
        if (healthy_) {
          Pool().Give(std::move(connection_));
          return;
        }
      } catch (...) {
      }
    }
    Pool().Closed(std::move(connection_));
  }
}

PGconn* Connection::Native() {
  if (connection_) return connection_.get();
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
  const std::string timeout = std::to_string(definition_->connect_timeout_seconds);
  std::vector<const char*> keys, values;
  auto set = [&](const char* key, const std::string& value) {
    if (value.empty()) return;  // the client library's default
    keys.push_back(key);
    values.push_back(value.c_str());
  };
  set("host", definition_->server);
  set("port", definition_->port);
  set("dbname", definition_->database);
  set("user", definition_->user_name);
  set("password", definition_->password);
  set("connect_timeout", timeout);
  // A database that vanishes (a host gone, a cable pulled) is noticed within about a minute.
  for (const auto& [key, value] : {std::pair{"keepalives", "1"},
                                   {"keepalives_idle", "30"},
                                   {"keepalives_interval", "10"},
                                   {"keepalives_count", "3"},
                                   {"client_encoding", "UTF8"},
                                   {"application_name", "ServidorKorvanta"}}) {
    keys.push_back(key);
    values.push_back(value);
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  const auto start = Clock::now();
  PgConn connection(PQconnectdbParams(keys.data(), values.data(), 0));
  const bool connected = connection && PQstatus(connection.get()) == CONNECTION_OK;
  if (connect_observer != nullptr)
    connect_observer(std::chrono::duration<double>(Clock::now() - start).count(), connected);
  if (!connection) throw DatabaseError("out of memory connecting to the database", "");
  if (!connected) throw DatabaseError(TrimmedMessage(PQerrorMessage(connection.get())), "08001");
  // Server notices and warnings (a trigger's RAISE NOTICE) would go to the console: drop them.
  PQsetNoticeProcessor(
      connection.get(), [](void*, const char*) {}, nullptr);
  // Sending does not block either: a large parameter (a photo) goes out as the socket takes it, within the
  // statement's deadline.
  PQsetnonblocking(connection.get(), 1);
  if (pooled_) Pool().Opened();
  connection_ = std::move(connection);
  reused_ = false;
  healthy_ = true;
  return connection_.get();
}

PgResult Connection::Run(const char* sql, const Params& params, bool expect_rows, bool retryable) {
  PgResult result;
  try {
    result = RunOnce(sql, params);
  } catch (const DatabaseError& error) {
    // A kept connection that died since it was last used never fails a request: the first statement of
    // the operation, a BEGIN or a read, runs again on a new connection. Never after a write or a COMMIT.
    if (!(retryable && reused_ && statements_ == 0 && ConnectionLevel(error))) throw;
    Pool().Closed(std::move(connection_));
    fresh_only_ = true;
    result = RunOnce(sql, params);
  }
  ++statements_;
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
  healthy_ = false;
  PGconn* connection = connection_.get();
  // A connection the database closed reports no SQLSTATE: say it is one (08006, connection failure).
  const bool broken = connection == nullptr || PQstatus(connection) != CONNECTION_OK;
  throw DatabaseError(TrimmedMessage(connection != nullptr ? PQerrorMessage(connection) : "no connection"),
                      broken && sqlstate.empty() ? "08006" : sqlstate);
}

void Connection::TimedOut() {
  Cancel();
  throw DatabaseError("canceling statement due to statement timeout (KORVANTA_DB_STATEMENT_TIMEOUT " +
                          std::to_string(definition_->statement_timeout_seconds) + " s)",
                      "57014");
}

void Connection::Restart() {
  const int timeout = definition_->statement_timeout_seconds;
  deadline_ = timeout > 0 ? Clock::now() + std::chrono::seconds(timeout) : Clock::time_point::max();
}

// Waits until the socket can be read (and written, while `writing`); false once the deadline has passed.
bool Connection::Wait(bool writing) {
  const auto forever = Clock::time_point::max();
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
  if (deadline_ != forever && left.count() <= 0) return false;
  pollfd socket{PQsocket(connection_.get()), static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
  const int ready = ::poll(&socket, 1, deadline_ == forever ? -1 : static_cast<int>(left.count()));
  if (ready < 0) return errno == EINTR;  // interrupted: look again
  return ready > 0;
}

void Connection::Send(const char* sql, const Params& params, bool row_by_row) {
  PGconn* connection = Native();
  Restart();
  // Results in binary form: values come out the same whatever the database's DateStyle, locale or
  // extra_float_digits are.
  if (PQsendQueryParams(connection, sql, params.Count(), params.Types(), params.Values(), params.Lengths(),
                        params.Formats(), 1) == 0) {
    Fail("");
  }
  if (row_by_row) PQsetSingleRowMode(connection);
  for (int flushed; (flushed = PQflush(connection)) != 0;) {
    if (flushed < 0) Fail("");
    if (!Wait(true)) TimedOut();
    if (PQconsumeInput(connection) == 0) Fail("");
  }
}

PgResult Connection::Receive() {
  PGconn* connection = connection_.get();
  while (PQisBusy(connection) != 0) {
    if (!Wait(false)) TimedOut();
    if (PQconsumeInput(connection) == 0) Fail("");
  }
  PgResult result(PQgetResult(connection));
  if (!result) return result;
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && status != PGRES_SINGLE_TUPLE) {
    healthy_ = false;
    // The statement's end follows its error: take it, so that the connection is idle again (and a list
    // that failed midway has nothing left to cancel).
    while (PgResult rest{PQgetResult(connection)}) {
    }
    streaming_ = false;
    ThrowResultError(result.get(), connection);
  }
  return result;
}

void Connection::StreamQuery(const char* sql, const Params& params) {
  auto start = [&] {
    Send(sql, params, true);
    streaming_ = true;
    pending_ = Receive();
  };
  try {
    start();
  } catch (const DatabaseError& error) {
    // As in Run: a kept connection found dead at the first statement is replaced once.
    if (!(reused_ && statements_ == 0 && ConnectionLevel(error))) throw;
    streaming_ = false;
    Pool().Closed(std::move(connection_));
    fresh_only_ = true;
    start();
  }
  ++statements_;
}

PgResult Connection::NextRow() {
  if (!streaming_) return nullptr;
  PgResult result = pending_ ? std::move(pending_) : Receive();
  // Every row comes as a result of its own; the statement ends with a result without rows, then nothing.
  if (result && PQresultStatus(result.get()) == PGRES_SINGLE_TUPLE) {
    Restart();  // the next row may take the statement timeout again
    return result;
  }
  while (PgResult rest = Receive()) {
  }
  streaming_ = false;
  return nullptr;
}

// Asks the database to stop the statement (as a new short connection of its own, which a pooler passes
// on), waits a moment for it to end, and leaves the connection unfit for reuse either way.
void Connection::Cancel() noexcept {
  healthy_ = false;
  PGconn* connection = connection_.get();
  if (connection == nullptr) return;
  if (PGcancel* cancel = PQgetCancel(connection)) {
    char error[256];
    PQcancel(cancel, error, sizeof error);
    PQfreeCancel(cancel);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (PQisBusy(connection) != 0 && Clock::now() < deadline) {
    pollfd socket{PQsocket(connection), POLLIN, 0};
    if (::poll(&socket, 1, 100) > 0 && PQconsumeInput(connection) == 0) break;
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
  PgResult result = Run(sql, params, true, statements_ == 0);
  int64_t scale = 0;
  for (int column = 0; column < PQnfields(result.get()); ++column) {
    if (PQftype(result.get(), column) == kMoneyOid) {
      scale = CurrencyScale();
      break;
    }
  }
  return RowSet(std::move(result), scale);
}

int64_t Connection::QueryWholeNumber(const char* sql, const Params& params) {
  wrote_ = true;  // a sequence's next value changes the session's state (its last value)
  const RowSet rows(Run(sql, params, true, statements_ == 0), 0);
  if (rows.RowCount() != 1 || rows.ColumnCount() != 1 || rows.IsNull(0, 0)) {
    throw DatabaseError("expected one value, the statement gave " + std::to_string(rows.RowCount()) +
                            " rows of " + std::to_string(rows.ColumnCount()) + " columns",
                        "");
  }
  return rows.GetInt64(0, 0);
}

int64_t Connection::Execute(const char* sql, const Params& params) {
  wrote_ = true;
  const PgResult result = Run(sql, params, false);
  const char* tuples = PQcmdTuples(result.get());
  int64_t count = 0;
  std::from_chars(tuples, tuples + std::strlen(tuples), count);
  return count;
}

void Connection::StartTransaction() {
  wrote_ = true;
  Run("begin", {}, false, statements_ == 0);
  in_transaction_ = true;
}

void Connection::Commit() {
  in_transaction_ = false;
  const PgResult result = Run("commit", {}, false);
  // COMMIT of a transaction that failed answers ROLLBACK without an error.
  if (std::strcmp(PQcmdStatus(result.get()), "ROLLBACK") == 0) {
    healthy_ = false;
    throw DatabaseError("the transaction was rolled back by the database", "40000");
  }
}

void Connection::Rollback() noexcept {
  // After a failed commit the database has already ended the transaction: nothing to roll back.
  if (!std::exchange(in_transaction_, false)) return;
  if (!connection_ || PQstatus(connection_.get()) != CONNECTION_OK) return;
  try {
    RunOnce("rollback", {});
  } catch (...) {
    healthy_ = false;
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
