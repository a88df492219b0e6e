#include "db/Import.h"

#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <span>
#include <unordered_map>
#include <utility>

#include "common/Error.h"
#include "common/Formats.h"
#include "common/JsonReading.h"
#include "common/Text.h"
#include "db/DatabaseError.h"

namespace korvanta {

namespace {

constexpr size_t kNone = std::numeric_limits<size_t>::max();

// Above this many columns, members are found through a hash index instead of a scan.
constexpr size_t kIndexedColumns = 16;

// What is reserved up front from the size of the first row is capped at one value per this many characters
// of the text (the values then take at most three times the text): the app's rows take about twenty
// characters a member, and rows of shorter members grow as they come.
constexpr size_t kTextBytesPerReservedValue = 8;

// One member of the object being read, kept until the object ends: views into the text being decoded.
struct PendingMember {
  std::string_view name;
  JsonKind kind = JsonKind::Null;
  std::string_view text;  // a string's decoded text or a number as written
};

}  // namespace

// Builds the rows while the reader walks the upload. Outside a row it follows the arrays of the row list
// (the root array and arrays inside it, loaded in place); inside a row it keeps the row's own members and
// only counts the containers nested in a member's value.
class RowLoader : public JsonHandler<RowLoader> {
 public:
  RowLoader(LoadedRows& rows, rapidjson::InsituStringStream& stream, size_t size)
      : rows_(rows), stream_(stream), size_(size) {}

  static void SetRegional(LoadedRows& rows, const RegionalSettings& regional) { rows.regional_ = regional; }

  // The first error met while loading; raised once the whole text has proved to be valid JSON.
  const std::exception_ptr& LoadError() const noexcept { return error_; }

  bool Scalar(JsonKind kind, std::string_view text) {
    if (error_ || skip_depth_ > 0) return true;
    if (!in_row_) {
      error_ = std::make_exception_ptr(JsonError(std::string("The upload holds ") + KindWord(kind) +
                                                 " where a row object or an array of rows belongs"));
      return true;
    }
    PendingMember& member = members_[member_count_ - 1];
    member.kind = kind;
    member.text = text;
    return true;
  }

  bool Name(std::string_view name) {
    if (error_ || skip_depth_ > 0) return true;
    if (member_count_ == members_.size()) members_.emplace_back();
    members_[member_count_++] = {name, JsonKind::Null, {}};
    return true;
  }

  // Outside a row, an object begins one and an array holds more; inside, an object or array as a member's
  // value has its kind kept and its content skipped.
  bool Open(JsonKind kind) {
    if (error_) return true;
    if (in_row_) {
      if (skip_depth_++ == 0) members_[member_count_ - 1].kind = kind;
    } else if (kind == JsonKind::Object) {
      in_row_ = true;
      member_count_ = 0;
      row_start_ = stream_.Tell();
    }
    return true;
  }

  bool Close() {
    if (error_) return true;
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    if (!in_row_) return true;  // an array of rows ends
    in_row_ = false;
    if (member_count_ == 0) return true;  // an object without members gives no row
    try {
      if (rows_.names_.empty()) DefineColumns();
      AppendRow();
    } catch (const Error&) {
      error_ = std::current_exception();
    }
    return true;
  }

 private:
  // The first object with members gives the columns: one per member, in member order.
  void DefineColumns() {
    const size_t count = member_count_;
    rows_.names_.reserve(count);
    rows_.kinds_.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      const PendingMember& member = members_[i];
      rows_.names_.emplace_back(member.name);
      switch (member.kind) {
        case JsonKind::Number:
          rows_.kinds_.push_back(LoadedKind::Float);
          break;
        case JsonKind::True:
        case JsonKind::False:
          rows_.kinds_.push_back(LoadedKind::Boolean);
          break;
        default:
          rows_.kinds_.push_back(LoadedKind::Text);
          break;
      }
    }

    // Columns that share a name are chained, so that one member fills all of them.
    first_same_.assign(count, kNone);
    next_same_.assign(count, kNone);
    for (size_t c = 0; c < count; ++c) {
      if (first_same_[c] != kNone) continue;
      first_same_[c] = c;
      size_t last = c;
      for (size_t d = c + 1; d < count; ++d) {
        if (first_same_[d] == kNone && rows_.names_[d] == rows_.names_[c]) {
          first_same_[d] = c;
          next_same_[last] = d;
          last = d;
        }
      }
    }
    if (count > kIndexedColumns) {
      index_.reserve(count);
      for (size_t c = 0; c < count; ++c)
        index_.emplace(rows_.names_[c], first_same_[c]);
    }
    filled_.assign(count, 0);

    // Later rows are usually about as long as the first: reserve for the rest of the text on that basis.
    const size_t row_bytes = std::max<size_t>(stream_.Tell() - row_start_, 1);
    const size_t remaining = size_ - std::min(size_, stream_.Tell());
    const size_t rows = remaining / row_bytes + 1;
    rows_.values_.reserve(std::min(rows * count, size_ / kTextBytesPerReservedValue + count));
  }

  // The first column whose name equals `name` exactly; the member's position is tried first, since the
  // app writes every object with the same members in the same order.
  size_t FindExact(std::string_view name, size_t position) const {
    const std::vector<std::string>& names = rows_.names_;
    if (position < names.size() && names[position] == name) return first_same_[position];
    if (!index_.empty()) {
      const auto found = index_.find(name);
      return found == index_.end() ? kNone : found->second;
    }
    for (size_t c = 0; c < names.size(); ++c) {
      if (names[c] == name) return first_same_[c];
    }
    return kNone;
  }

  void AppendRow() {
    const size_t count = rows_.names_.size();
    const size_t base = rows_.values_.size();
    rows_.values_.resize(base + count);
    std::fill(filled_.begin(), filled_.end(), 0);
    for (size_t i = 0; i < member_count_; ++i) {
      PendingMember& member = members_[i];
      // A name given twice in one object: the first member fills every column of that name.
      for (size_t c = FindExact(member.name, i); c != kNone; c = next_same_[c]) {
        if (filled_[c] != 0) continue;
        filled_[c] = 1;
        Fill(rows_.values_[base + c], rows_.kinds_[c], member);
      }
    }
  }

  void Fill(LoadedRows::Value& value, LoadedKind kind, const PendingMember& member) {
    if (member.kind == JsonKind::Null) return;
    switch (kind) {
      case LoadedKind::Boolean:
        if (member.kind == JsonKind::True) value = true;
        if (member.kind == JsonKind::False) value = false;
        return;
      case LoadedKind::Float:
        value = ReadFloat(MemberText(member));
        return;
      case LoadedKind::Text:
        value = MemberText(member);
        return;
    }
  }

  // The member's text as a text column takes it: objects and arrays give the empty text.
  static std::string_view MemberText(const PendingMember& member) {
    switch (member.kind) {
      case JsonKind::String:
      case JsonKind::Number:
        return member.text;
      case JsonKind::True:
        return "true";
      case JsonKind::False:
        return "false";
      default:
        return {};
    }
  }

  // A number in the regional form ("2,5") or with a point ("2.5"). A text with a point and without the
  // regional separator cannot be a regional number, so it goes straight to the second form.
  double ReadFloat(std::string_view text) const {
    const char separator = rows_.regional_.decimal_separator;
    if (separator != '.' &&
        (text.find('.') == std::string_view::npos || text.find(separator) != std::string_view::npos)) {
      try {
        return ParseFloat(text, separator);
      } catch (const ConvertError&) {
        // not a regional number: try the point below
      }
    }
    return ParseFloat(text, '.');
  }

  LoadedRows& rows_;
  rapidjson::InsituStringStream& stream_;
  size_t size_;
  bool in_row_ = false;
  size_t skip_depth_ = 0;               // containers open inside the current member's value
  size_t row_start_ = 0;                // offset of the current row object in the text
  std::vector<PendingMember> members_;  // reused from row to row
  size_t member_count_ = 0;
  std::vector<size_t> first_same_;  // per column: the first column with the same name
  std::vector<size_t> next_same_;   // per column: the next column with the same name, or kNone
  std::unordered_map<std::string_view, size_t> index_;  // name -> first column, for wide rows
  std::vector<unsigned char> filled_;                   // per column: already filled in the current row
  std::exception_ptr error_;
};

namespace {

// Loads `text` (data .. data + size, followed by a NUL, and by kInPlacePadding NULs when it needs them)
// decoding it in place; the rows refer into it.
void LoadInPlace(LoadedRows& rows, char* data, size_t size) {
  rapidjson::InsituStringStream stream(data);
  RowLoader loader(rows, stream, size);
  rapidjson::Reader reader;
  const rapidjson::ParseResult result =
      reader.Parse<kJsonParseFlags | rapidjson::kParseInsituFlag>(stream, loader);
  // The reader stops at a NUL character: text after one is not JSON either.
  if (result.IsError() || stream.Tell() != size) throw JsonError("JSON not defined");
  if (loader.LoadError()) std::rethrow_exception(loader.LoadError());
}

}  // namespace

LoadedRows ImportRows(UploadText& text, const RegionalSettings& regional) {
  LoadedRows rows;
  RowLoader::SetRegional(rows, regional);
  const std::span<char> whole = text.Writable();
  const std::string_view trimmed = TrimSpaceAndControls(std::string_view(whole.data(), whole.size()));
  if (trimmed.empty() || (trimmed.front() != '{' && trimmed.front() != '[')) return rows;
  rows.text_size_ = trimmed.size();

  std::string replaced;
  const std::string_view json = ReplaceLoneSurrogates(trimmed, replaced);
  char* data = whole.data() + (trimmed.data() - whole.data());
  if (json.data() == trimmed.data() && !NeedsInPlacePadding(json)) {
    // The blanks after the text may be any control character: the parser stops at the NUL put there.
    const size_t end = static_cast<size_t>(data - whole.data()) + trimmed.size();
    if (end < whole.size()) whole[end] = '\0';
  } else {
    rows.copy_ = PaddedCopy(json);
    data = rows.copy_.get();
  }
  LoadInPlace(rows, data, json.size());
  return rows;
}

LoadedRows ImportRows(std::string_view text, const RegionalSettings& regional) {
  std::unique_ptr<char[]> copy = PaddedCopy(text);
  UploadText upload(copy.get(), text.size());
  LoadedRows rows = ImportRows(upload, regional);
  if (!rows.copy_)
    rows.copy_ = std::move(copy);
  else
    copy.reset();  // the rows refer to a copy of their own (lone surrogates replaced)
  return rows;
}

void LoadedRows::RequireColumns() const {
  if (names_.empty()) throw UploadError("The upload holds no rows");
}

size_t LoadedRows::FindColumn(std::string_view name) const {
  for (size_t c = 0; c < names_.size(); ++c) {
    if (EqualsIgnoringAsciiCase(names_[c], name)) return c;
  }
  throw UploadError("Field '" + std::string(name) + "' not found");
}

namespace {

std::string_view TextOf(const LoadedRows::Value& value) {
  const auto* text = std::get_if<std::string_view>(&value);
  return text != nullptr ? *text : std::string_view();
}

const LoadedRows::Value& ValueAt(const LoadedRows& rows, size_t row, size_t column) {
  if (row >= rows.RowCount()) {
    throw UploadError("Row " + std::to_string(row + 1) + " is beyond the end of the upload (" +
                      std::to_string(rows.RowCount()) + " rows)");
  }
  return rows.At(row, column);
}

// Reads the value of `row` in the column called `name` as `read(column, value)` does; errors name the member.
template <typename Read>
auto ReadValue(const LoadedRows& rows, size_t row, std::string_view name, Read read) {
  return ReadingMember(name, [&] {
    const size_t column = rows.FindColumn(name);
    return read(column, ValueAt(rows, row, column));
  });
}

[[noreturn]] void ThrowCannotRead(const std::string& column, const char* kind_word, const char* as_what) {
  throw ConvertError("Field '" + column + "' holds " + kind_word + " and cannot be read as " + as_what);
}

}  // namespace

std::string LoadedRows::AsText(size_t row, std::string_view name) const {
  return ReadValue(*this, row, name, [&](size_t column, const Value& value) -> std::string {
    if (std::holds_alternative<std::monostate>(value)) return {};
    switch (kinds_[column]) {
      case LoadedKind::Float:
        return FormatGeneral(std::get<double>(value), regional_.decimal_separator);
      case LoadedKind::Boolean:
        return std::get<bool>(value) ? "True" : "False";
      case LoadedKind::Text:
        break;
    }
    return std::string(TextOf(value));
  });
}

int32_t LoadedRows::AsInteger(size_t row, std::string_view name) const {
  return ReadValue(*this, row, name, [&](size_t column, const Value& value) -> int32_t {
    switch (kinds_[column]) {
      case LoadedKind::Float:
        return std::holds_alternative<double>(value) ? RoundToInt32(std::get<double>(value)) : 0;
      case LoadedKind::Boolean:
        return std::holds_alternative<bool>(value) && std::get<bool>(value) ? 1 : 0;
      case LoadedKind::Text:
        break;
    }
    return ParseInteger(TextOf(value));  // null reads as the empty text, which is no integer
  });
}

double LoadedRows::AsFloat(size_t row, std::string_view name) const {
  return ReadValue(*this, row, name, [&](size_t column, const Value& value) -> double {
    switch (kinds_[column]) {
      case LoadedKind::Float:
        return std::holds_alternative<double>(value) ? std::get<double>(value) : 0.0;
      case LoadedKind::Boolean:
        ThrowCannotRead(names_[column], "true or false", "a floating point value");
      case LoadedKind::Text:
        break;
    }
    return ParseFloat(TextOf(value), regional_.decimal_separator);
  });
}

DateTime LoadedRows::AsDateTime(size_t row, std::string_view name) const {
  return ReadValue(*this, row, name, [&](size_t column, const Value& value) -> DateTime {
    switch (kinds_[column]) {
      case LoadedKind::Float:
        ThrowCannotRead(names_[column], "a number", "a date and time");
      case LoadedKind::Boolean:
        ThrowCannotRead(names_[column], "true or false", "a date and time");
      case LoadedKind::Text:
        break;
    }
    return ParseDateTime(TextOf(value), regional_);
  });
}

LoadedRows OpenUpload(UploadText& text, const RegionalSettings& regional) {
  if (text.empty()) return LoadedRows();
  LoadedRows rows = ImportRows(text, regional);
  rows.RequireColumns();
  return rows;
}

}  // namespace korvanta
