/*
 * Collects a statement's parameters as parallel arrays, the shape libpq's parameterised calls
 * take. The typed setters all end in Add, which appends one entry to each array, so an index means
 * the same parameter in all four. Values travel as text, except those of LongText.
 */
#include "db/Params.h"

#include <array>
#include <charconv>
#include <utility>

#include "common/Formats.h"
#include "db/DatabaseError.h"
#include "db/TypeCodes.h"

namespace korvanta {

Params& Params::Add(uint32_t type, std::string_view value, bool owned, int format) {
  const char* data = value.data();
  if (owned) {
    // Each copy has its own heap string: held directly in the vector, a short text would move when
    // owned_ grows, and values_ would dangle.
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
  // Text parameters travel NUL-terminated.
  RefuseNul(value);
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
  // Gives the shortest digits that read back as the same double, at most 24 characters, so the
  // buffer suffices.
  auto [end, error] = std::to_chars(text.data(), text.data() + text.size(), value);
  return Add(kFloat8Oid, std::string_view(text.data(), end - text.data()), true, 0);
}

Params& Params::Date(const DateTime& value) {
  return Add(kDateOid, IsoDate(value), true, 0);
}

Params& Params::Timestamp(const DateTime& value) {
  return Add(kTimestampOid, IsoTimestamp(value), true, 0);
}

}  // namespace korvanta
