// ImportRows on any text, then every loaded value read in every form, as the write operations read them.
// Errors the import and the reads define (korvanta::Error) are expected; anything else is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/Error.h"
#include "db/Import.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const korvanta::LoadedRows rows = korvanta::ImportRows(text, korvanta::RegionalSettings::Brazilian());
    for (size_t row = 0; row < rows.RowCount(); ++row) {
      for (size_t column = 0; column < rows.ColumnCount(); ++column) {
        const std::string& name = rows.ColumnName(column);
        try {
          (void)rows.AsText(row, name);
        } catch (const korvanta::Error&) {
        }
        try {
          (void)rows.AsInteger(row, name);
        } catch (const korvanta::Error&) {
        }
        try {
          (void)rows.AsFloat(row, name);
        } catch (const korvanta::Error&) {
        }
        try {
          (void)rows.AsDateTime(row, name);
        } catch (const korvanta::Error&) {
        }
      }
    }
  } catch (const korvanta::Error&) {
  }
  return 0;
}
