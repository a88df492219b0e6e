/*
 * Reads a query result in place: the constructor takes over the libpq result, counts its memory
 * and works out each column's kind once, and the accessors then go straight to libpq's storage.
 * Names and raw values are views into that storage, so they must not outlive the RowSet.
 * HoldsMoney works on a bare result because the money scale has to be known before a RowSet is
 * built.
 */
#include "db/RowSet.h"

#include <libpq-fe.h>

#include <string>
#include <utility>

#include "db/DatabaseError.h"
#include "db/TypeCodes.h"

namespace korvanta {

namespace {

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
    // An unlisted type does not fail here; its column is only marked, and its bytes can still be
    // read through Raw.
    default:
      return ColumnKind::kUnsupported;
  }
}

}  // namespace

// result_ is declared before charge_, so the size is taken from the result already owned here, and
// the result is cleared if Reserve throws.
RowSet::RowSet(PgResult result, int64_t currency_scale, MemoryAccount* memory)
    : result_(std::move(result)),
      charge_(MemoryCharge::Reserve(memory, PQresultMemorySize(result_.get()))),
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
  // Binary integers arrive with the highest byte first.
  for (unsigned char byte : raw)
    bits = (bits << 8) | byte;
  // The width decides where the sign bit lies: the bytes FF FE gather to 65534, which the cast to
  // int16_t turns into -2. A null has length zero and so ends in the error.
  switch (raw.size()) {
    case 2:
      return static_cast<int16_t>(bits);
    case 4:
      return static_cast<int32_t>(bits);
    case 8:
      return static_cast<int64_t>(bits);
    default:
      throw ResultColumnError("Field '" + std::string(ColumnName(column)) + "' is not a whole number");
  }
}

bool RowSet::HoldsMoney(const pg_result* result) noexcept {
  for (int column = 0; column < PQnfields(result); ++column) {
    if (PQftype(result, column) == kMoneyOid) return true;
  }
  return false;
}

}  // namespace korvanta
