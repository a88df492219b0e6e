#pragma once

#include <optional>
#include <string_view>

#include "common/Json.h"
#include "common/Regional.h"
#include "db/Params.h"
#include "db/RowSet.h"

namespace korvanta {

enum class NameCase { cndNone, cndLower };

// How one export writes its rows. Given by the calling service with every export and used for that export
// alone.
struct ExportOptions {
  NameCase CaseNameDefinition = NameCase::cndNone;  // keys as the database names the columns, or lower case
  std::string_view FormatDate = "DD/MM/YYYY";       // date values
  std::string_view FormatCurrency = "0.00##";       // money values; the only pattern the services use
  bool ExportNullAsEmptyString = false;             // a null as "" instead of null
};

// The rows as a JSON array, one object per row, keys from the column names, values by column kind.
// Throws Error "Cannot find type for field \"<key>\"" for a column of a kind it cannot write.
JsonArray ToJSONArray(const RowSet& rows, const ExportOptions& options,
                      const RegionalSettings& regional = Regional());

// The read pattern of every list: a fresh connection, one statement, no transaction; no rows give no array.
// Every list but the occurrence list is exported with the default options.
std::optional<JsonArray> QueryJSONArray(const char* sql, const Params& params = {},
                                        const ExportOptions& options = {});

}  // namespace korvanta
