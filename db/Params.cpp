#include "db/Params.h"

#include <array>
#include <bit>
#include <charconv>
#include <type_traits>
#include <utility>

#include "common/Formats.h"
#include "db/DatabaseError.h"
#include "db/TypeCodes.h"

namespace korvanta {

namespace {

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

}  // namespace korvanta
