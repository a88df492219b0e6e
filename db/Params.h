#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/DateTime.h"

namespace korvanta {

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

}  // namespace korvanta
