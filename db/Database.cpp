#include "db/Database.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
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

Connection::Connection(std::string_view definition_name)
    : definition_(&FindConnectionDefinition(definition_name)) {}

PGconn* Connection::Native() {
  if (connection_) return connection_.get();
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
  keys.push_back("client_encoding");
  values.push_back("UTF8");
  keys.push_back("application_name");
  values.push_back("ServidorKorvanta");
  keys.push_back(nullptr);
  values.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  PgConn connection(PQconnectdbParams(keys.data(), values.data(), 0));
  const bool connected = connection && PQstatus(connection.get()) == CONNECTION_OK;
  if (connect_observer != nullptr)
    connect_observer(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                     connected);
  if (!connection) throw DatabaseError("out of memory connecting to the database", "");
  if (!connected) throw DatabaseError(TrimmedMessage(PQerrorMessage(connection.get())), "08001");
  // Server notices and warnings (a trigger's RAISE NOTICE) would go to the console: drop them.
  PQsetNoticeProcessor(
      connection.get(), [](void*, const char*) {}, nullptr);
  connection_ = std::move(connection);
  return connection_.get();
}

PgResult Connection::Run(const char* sql, const Params& params, bool expect_rows) {
  PGconn* connection = Native();
  // Results in binary form: values come out the same whatever the database's DateStyle, locale or
  // extra_float_digits are.
  PgResult result(PQexecParams(connection, sql, params.Count(), params.Types(), params.Values(),
                               params.Lengths(), params.Formats(), 1));
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) ThrowResultError(result.get(), connection);
  if (expect_rows && status != PGRES_TUPLES_OK) throw DatabaseError("statement returned no rows", "");
  return result;
}

int64_t Connection::CurrencyScale() {
  // money carries as many decimals as the database's lc_monetary says: ask for the money value of 1.
  if (currency_scale_ == 0) currency_scale_ = QueryWholeNumber("select 1::numeric::money");
  return currency_scale_;
}

RowSet Connection::Query(const char* sql, const Params& params) {
  PgResult result = Run(sql, params, true);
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
  const RowSet rows(Run(sql, params, true), 0);
  if (rows.RowCount() != 1 || rows.ColumnCount() != 1 || rows.IsNull(0, 0)) {
    throw DatabaseError("expected one value, the statement gave " + std::to_string(rows.RowCount()) +
                            " rows of " + std::to_string(rows.ColumnCount()) + " columns",
                        "");
  }
  return rows.GetInt64(0, 0);
}

int64_t Connection::Execute(const char* sql, const Params& params) {
  const PgResult result = Run(sql, params, false);
  const char* tuples = PQcmdTuples(result.get());
  int64_t count = 0;
  std::from_chars(tuples, tuples + std::strlen(tuples), count);
  return count;
}

void Connection::StartTransaction() {
  Run("begin", {}, false);
  in_transaction_ = true;
}

void Connection::Commit() {
  in_transaction_ = false;
  const PgResult result = Run("commit", {}, false);
  // COMMIT of a transaction that failed answers ROLLBACK without an error.
  if (std::strcmp(PQcmdStatus(result.get()), "ROLLBACK") == 0)
    throw DatabaseError("the transaction was rolled back by the database", "40000");
}

void Connection::Rollback() noexcept {
  // After a failed commit the database has already ended the transaction: nothing to roll back.
  if (!std::exchange(in_transaction_, false)) return;
  if (!connection_ || PQstatus(connection_.get()) != CONNECTION_OK) return;
  const PgResult ignored(PQexec(connection_.get(), "rollback"));
}

// ---------------------------------------------------------------------------------------------------------
// Readiness

bool DatabaseAnswers(std::chrono::seconds within) noexcept {
  try {
    const auto deadline = std::chrono::steady_clock::now() + within;
    ConnectionDefinition definition = FindConnectionDefinition(CONEXAO_SERVIDOR_DBTERVANDA);
    definition.connect_timeout_seconds =
        static_cast<int>(std::max<std::chrono::seconds::rep>(within.count(), 2));
    Connection connection(definition);
    PGconn* native = connection.Native();
    if (PQsendQuery(native, "select 1") == 0) return false;
    // Wait for the answer on the connection's socket, no longer than the deadline.
    while (PQisBusy(native) != 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd socket{PQsocket(native), POLLIN, 0};
      const int ready = ::poll(&socket, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) return false;
      if (ready > 0 && PQconsumeInput(native) == 0) return false;
    }
    bool answered = false;
    while (PgResult result{PQgetResult(native)}) {
      answered = answered || PQresultStatus(result.get()) == PGRES_TUPLES_OK;
    }
    return answered;
  } catch (...) {
    return false;
  }
}

}  // namespace korvanta
