#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/DateTime.h"

namespace korvanta {

// The data of a COPY ... FROM STDIN in its text form, row by row: one statement stores any number of rows,
// and the database reads them as fast as it reads anything. Every value travels as text and meets the
// input function of the column it goes to, as an untyped parameter does; numbers and dates are written in
// forms that do not depend on the database's DateStyle or locale.
class CopyRows {
 public:
  CopyRows() = default;
  // Data of about `expected_bytes` to come: room for it is taken at once instead of growing step by step
  // (each step a copy of what is there into new memory). Room never written is never touched.
  explicit CopyRows(std::size_t expected_bytes) { bytes_.reserve(expected_bytes); }
  CopyRows(CopyRows&&) noexcept = default;
  CopyRows& operator=(CopyRows&&) noexcept = default;
  CopyRows(const CopyRows&) = delete;
  CopyRows& operator=(const CopyRows&) = delete;

  CopyRows& Integer(int32_t value);
  CopyRows& Float(double value);
  CopyRows& Timestamp(const DateTime& value);
  // Throws DatabaseError when `value` holds a NUL character, which the database cannot store.
  CopyRows& Text(std::string_view value);
  // A long text (a photo in Base64) taken without a copy when it needs no escape: `value` must then outlive
  // the COPY.
  CopyRows& LongText(std::string_view value);
  CopyRows& Null();
  // Ends the row whose values came since the last one.
  CopyRows& EndRow();

  std::size_t RowCount() const noexcept { return rows_; }
  // The data in the order it goes: stretches of the text written here and the long texts taken as they are.
  std::vector<std::string_view> Pieces() const;

 private:
  void StartValue();
  struct Borrowed {
    std::size_t at;  // where in bytes_ it goes
    std::string_view text;
  };
  std::string bytes_;
  std::vector<Borrowed> borrowed_;
  std::size_t rows_ = 0;
  bool row_started_ = false;
};

}  // namespace korvanta
