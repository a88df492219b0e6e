#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/MemoryAccount.h"
#include "db/PgHandles.h"

namespace korvanta {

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
  // Counts the result against `memory`'s budget; throws MemoryBudgetExceeded beyond it.
  RowSet(PgResult result, int64_t currency_scale, MemoryAccount* memory = nullptr);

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

  // The account the rows count against (none: uncounted), for what is built from them.
  MemoryAccount* Memory() const noexcept { return charge_.Account(); }

  // Whether a column of `result` holds money (its rows then need the money scale).
  static bool HoldsMoney(const pg_result* result) noexcept;

 private:
  PgResult result_;
  MemoryCharge charge_;
  std::vector<ColumnKind> kinds_;
  int64_t currency_scale_;
};

}  // namespace korvanta
