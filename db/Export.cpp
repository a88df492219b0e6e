#include "db/Export.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "common/Base64.h"
#include "common/Formats.h"
#include "common/MemoryAccount.h"
#include "common/SmallList.h"
#include "common/Text.h"
#include "db/Connection.h"

namespace korvanta {

namespace {

uint64_t BigEndian(std::string_view raw) {
  uint64_t bits = 0;
  for (unsigned char byte : raw)
    bits = (bits << 8) | byte;
  return bits;
}

int16_t Int16At(std::string_view raw, size_t offset) {
  return static_cast<int16_t>(BigEndian(raw.substr(offset, 2)));
}

// numeric in binary form: digit count, weight, sign, display scale, then base-10000 digits. NaN, the
// infinities and values beyond double precision give nullopt.
std::optional<double> NumericToDouble(std::string_view raw) {
  const int digits = Int16At(raw, 0);
  const int weight = Int16At(raw, 2);
  const auto sign = static_cast<uint16_t>(Int16At(raw, 4));
  if (sign == 0xC000 || sign == 0xD000 || sign == 0xF000) return std::nullopt;  // NaN, +/-Infinity
  if (digits == 0) return 0.0;
  // "<all digits>e<exponent>" read by from_chars gives the correctly rounded double.
  std::string text;
  text.reserve(digits * 4 + 8);
  if (sign == 0x4000) text += '-';
  for (int i = 0; i < digits; ++i) {
    const int group = Int16At(raw, 8 + 2 * i);
    char buffer[4] = {static_cast<char>('0' + group / 1000), static_cast<char>('0' + group / 100 % 10),
                      static_cast<char>('0' + group / 10 % 10), static_cast<char>('0' + group % 10)};
    text.append(buffer, 4);
  }
  text += 'e';
  text += std::to_string((weight - digits + 1) * 4);
  double value = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc::result_out_of_range) {
    // Beyond double precision: too large is written like infinity, too small is zero.
    if (weight >= 0) return std::nullopt;
    return sign == 0x4000 ? -0.0 : 0.0;
  }
  return value;
}

DateTime FromMicroseconds(int64_t microseconds, int64_t epoch_days) {
  constexpr int64_t kPerDay = 86400LL * 1000000;
  int64_t days = microseconds / kPerDay;
  int64_t rest = microseconds % kPerDay;
  if (rest < 0) {
    rest += kPerDay;
    --days;
  }
  DateTime value;
  CivilFromDays(epoch_days + days, value.year, value.month, value.day);
  value.hour = static_cast<int>(rest / 3600000000LL);
  value.minute = static_cast<int>(rest / 60000000LL % 60);
  value.second = static_cast<int>(rest / 1000000 % 60);
  value.millisecond = static_cast<int>(rest / 1000 % 1000);
  return value;
}

void AppendUuid(std::string& out, std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < raw.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    const auto byte = static_cast<unsigned char>(raw[i]);
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  out += '"';
}

template <typename Integer>
void AppendInteger(std::string& out, Integer value) {
  char buffer[24];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

void AppendNumber(std::string& out, double value) {
  // JSON has no NaN or infinity.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  AppendGeneral(out, value);
}

// Writes the rows of one query as JSON objects: the key of each column written once.
class RowWriter {
 public:
  RowWriter(const RowSet& rows, const ExportOptions& options, const RegionalSettings& regional)
      : options_(options),
        regional_(regional),
        null_text_(options.ExportNullAsEmptyString ? "\"\"" : "null") {
    if (options.FormatCurrency != "0.00##") throw std::invalid_argument("unsupported currency pattern");
    const int columns = rows.ColumnCount();
    keys_.resize(columns);
    for (int column = 0; column < columns; ++column) {
      const std::string name = options.CaseNameDefinition == NameCase::cndLower
                                   ? AsciiLowerCopy(rows.ColumnName(column))
                                   : std::string(rows.ColumnName(column));
      if (rows.Kind(column) == ColumnKind::kUnsupported)
        throw Error("EDataSetException", "Cannot find type for field \"" + name + "\"");
      AppendJsonString(keys_[column], name);
      keys_[column] += ':';
      keys_size_ += keys_[column].size();
    }
  }

  // The bytes of the keys and punctuation of one row.
  size_t RowOverhead() const { return keys_size_ + keys_.size() + 2; }

  // Appends row `row` of `rows` (a result of the same statement) as an object.
  void Append(std::string& out, const RowSet& rows, int row, int64_t currency_scale) {
    out += '{';
    for (int column = 0; column < static_cast<int>(keys_.size()); ++column) {
      if (column > 0) out += ',';
      out += keys_[column];
      if (rows.IsNull(row, column)) {
        out += null_text_;
        continue;
      }
      const std::string_view raw = rows.Raw(row, column);
      switch (rows.Kind(column)) {
        case ColumnKind::kText:
          AppendJsonString(out, raw);
          break;
        case ColumnKind::kUuid:
          AppendUuid(out, raw);
          break;
        case ColumnKind::kFixedText: {
          const size_t end = raw.find_last_not_of(' ');
          AppendJsonString(out, raw.substr(0, end == std::string_view::npos ? 0 : end + 1));
          break;
        }
        case ColumnKind::kInteger:
        case ColumnKind::kBigInt:
          AppendInteger(out, rows.GetInt64(row, column));
          break;
        case ColumnKind::kDecimal: {
          const std::optional<double> value = NumericToDouble(raw);
          if (value)
            AppendNumber(out, *value);
          else
            out += "null";
          break;
        }
        case ColumnKind::kFloat:
          AppendNumber(out, raw.size() == 4 ? std::bit_cast<float>(static_cast<uint32_t>(BigEndian(raw)))
                                            : std::bit_cast<double>(BigEndian(raw)));
          break;
        case ColumnKind::kCurrency:
          out += '"';
          AppendCurrency(
              out,
              static_cast<double>(static_cast<int64_t>(BigEndian(raw))) / static_cast<double>(currency_scale),
              regional_);
          out += '"';
          break;
        case ColumnKind::kBoolean:
          out += raw[0] != 0 ? "true" : "false";
          break;
        case ColumnKind::kDate: {
          const auto days = static_cast<int32_t>(BigEndian(raw));
          DateTime value;
          CivilFromDays(kEpochDays + days, value.year, value.month, value.day);
          // The date separator may be a slash, which JSON text writes as \/.
          scratch_.clear();
          AppendDatePattern(scratch_, value, options_.FormatDate, regional_);
          AppendJsonString(out, scratch_);
          break;
        }
        case ColumnKind::kTime:
          scratch_.clear();
          AppendTime(scratch_,
                     FromMicroseconds(static_cast<int64_t>(BigEndian(raw.substr(0, 8))), kEpochDays),
                     regional_);
          AppendJsonString(out, scratch_);
          break;
        case ColumnKind::kDateTime:
          out += '"';
          AppendIsoDateTime(out, FromMicroseconds(static_cast<int64_t>(BigEndian(raw)), kEpochDays));
          out += '"';
          break;
        case ColumnKind::kBytes:
          AppendJsonString(out, Base64Encode(raw));
          break;
        case ColumnKind::kUnsupported:
          break;
      }
    }
    out += '}';
  }

 private:
  static inline const int64_t kEpochDays = DaysFromCivil(2000, 1, 1);
  const ExportOptions& options_;
  const RegionalSettings& regional_;
  std::string_view null_text_;
  std::vector<std::string> keys_;
  size_t keys_size_ = 0;
  std::string scratch_;
};

bool HasMoney(const RowSet& rows) {
  for (int column = 0; column < rows.ColumnCount(); ++column)
    if (rows.Kind(column) == ColumnKind::kCurrency) return true;
  return false;
}

// A list written as its rows arrive: the statement runs in single-row mode on a connection the stream
// holds until the last row is written, so the whole result is never held at once; a list expected to be
// small (common/SmallList.h) comes in one result. Rows with money wait for the end of the statement (the
// money scale is asked for afterwards, on the same connection).
class ListStream final : public JsonProducer {
 public:
  ListStream(const char* sql, const Params& params, const ExportOptions& options)
      : options_(options), regional_(Regional()) {
    connection_.StreamQuery(sql, params, !SmallList::Expected());
    first_ = connection_.NextRows();
  }

  bool HasRows() const { return first_ != nullptr; }

  void WriteTo(JsonSink& sink) override {
    constexpr size_t kPiece = 64 * 1024;
    const RowSet first(std::move(first_), 0, connection_.Memory());
    RowWriter writer(first, options_, regional_);
    std::string piece;
    piece.reserve(kPiece + 4096);
    piece += '[';
    bool written = false;  // a row went before: the next one follows a comma
    const auto append = [&](const RowSet& rows, int64_t scale) {
      for (int row = 0; row < rows.RowCount(); ++row) {
        if (std::exchange(written, true)) piece += ',';
        writer.Append(piece, rows, row, scale);
        if (piece.size() >= kPiece) Flush(sink, piece);
      }
    };
    if (HasMoney(first)) {
      // Every row first, then the scale, then the text.
      std::vector<RowSet> rest;
      while (PgResult rows = connection_.NextRows())
        rest.emplace_back(std::move(rows), 0, connection_.Memory());
      const int64_t scale = connection_.CurrencyScaleAfterStream();
      append(first, scale);
      for (const RowSet& rows : rest)
        append(rows, scale);
    } else {
      append(first, 0);
      while (PgResult rows = connection_.NextRows())
        append(RowSet(std::move(rows), 0, connection_.Memory()), 0);
    }
    piece += ']';
    Flush(sink, piece);
  }

 private:
  static void Flush(JsonSink& sink, std::string& piece) {
    sink.Write(piece);
    piece.clear();
  }

  const ExportOptions options_;
  const RegionalSettings regional_;
  Connection connection_;
  PgResult first_;
};

}  // namespace

JsonArray ToJSONArray(const RowSet& rows, const ExportOptions& options, const RegionalSettings& regional) {
  RowWriter writer(rows, options, regional);
  const int count = rows.RowCount();
  size_t estimate = 2;
  for (int row = 0; row < count; ++row)
    for (int column = 0; column < rows.ColumnCount(); ++column)
      estimate += rows.Raw(row, column).size() + 4;
  std::string out;
  out.reserve(estimate + count * writer.RowOverhead());
  // An answer being built counts against the server's memory budget until it is handed over.
  const MemoryCharge building = MemoryCharge::Reserve(rows.Memory(), out.capacity());
  out += '[';
  for (int row = 0; row < count; ++row) {
    if (row > 0) out += ',';
    writer.Append(out, rows, row, rows.CurrencyScale());
  }
  out += ']';
  return JsonArray(std::move(out));
}

std::optional<JsonArray> QueryJSONArray(const char* sql, const Params& params, const ExportOptions& options) {
  auto list = std::make_unique<ListStream>(sql, params, options);
  if (!list->HasRows()) return std::nullopt;
  return JsonArray(std::move(list));
}

}  // namespace korvanta
