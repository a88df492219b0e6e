#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/DateTime.h"
#include "common/Regional.h"
#include "common/UploadText.h"

namespace korvanta {

// Rows loaded from an upload text: the in-memory row set a write operation walks.
// Columns come from the first object that has members: a JSON number gives a Float column, true/false a
// Boolean column, anything else a Text column.
enum class LoadedKind { Float, Boolean, Text };

class LoadedRows {
 public:
  // Texts are views into the upload's text, decoded in place: the rows must not outlive it (ImportRows of a
  // string_view keeps a copy of its own). monostate is null.
  using Value = std::variant<std::monostate, double, bool, std::string_view>;

  size_t ColumnCount() const noexcept { return names_.size(); }
  size_t RowCount() const noexcept { return ColumnCount() == 0 ? 0 : values_.size() / ColumnCount(); }
  const std::string& ColumnName(size_t column) const { return names_.at(column); }
  LoadedKind ColumnKind(size_t column) const { return kinds_.at(column); }
  const Value& At(size_t row, size_t column) const { return values_.at(row * ColumnCount() + column); }

  // Opening a row set without columns fails (UploadError), as walking an upload that loaded nothing must.
  void RequireColumns() const;

  // Values of `row` read by column name, the name matched without regard to letter case; a name that
  // matches no column, or a row beyond the last, is an UploadError. The forms follow the loaded-value
  // table: see Import.cpp.
  std::string AsText(size_t row, std::string_view name) const;
  int32_t AsInteger(size_t row, std::string_view name) const;
  double AsFloat(size_t row, std::string_view name) const;
  DateTime AsDateTime(size_t row, std::string_view name) const;

  // The length of the JSON text the rows were loaded from: what data written from them takes about.
  size_t TextSize() const noexcept { return text_size_; }

  // Index of the column called `name` (letter case ignored); throws UploadError when there is none.
  size_t FindColumn(std::string_view name) const;

 private:
  friend class RowLoader;
  friend LoadedRows ImportRows(UploadText& text, const RegionalSettings& regional);
  friend LoadedRows ImportRows(std::string_view text, const RegionalSettings& regional);
  std::vector<std::string> names_;
  std::vector<LoadedKind> kinds_;
  std::vector<Value> values_;     // row-major, ColumnCount() values per row
  std::unique_ptr<char[]> copy_;  // the text the values refer to, when the import made a copy
  RegionalSettings regional_;     // the conventions the upload was loaded with; reads use the same
  size_t text_size_ = 0;
};

// Loads an upload text: "{...}" gives one row, "[...]" one row per object element (arrays inside are
// loaded in place), anything else loads nothing. Throws JsonError "JSON not defined" for malformed JSON
// that begins like JSON, Error for a row element that is not an object, ConvertError for a Float column
// value that reads as no number. The text is decoded in place: the rows refer into it (a photo is never
// copied), and it is not the text it was afterwards.
LoadedRows ImportRows(UploadText& text, const RegionalSettings& regional = Regional());
// The same on a copy of `text`, which the rows keep.
LoadedRows ImportRows(std::string_view text, const RegionalSettings& regional = Regional());

// How write operations load an upload: an empty text loads nothing; any other text is loaded and opened,
// so a text that gives no columns throws (RequireColumns) where it is loaded.
LoadedRows OpenUpload(UploadText& text, const RegionalSettings& regional = Regional());

}  // namespace korvanta
