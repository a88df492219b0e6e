#pragma once

#include <cstdint>
#include <optional>

#include "common/Json.h"
#include "db/Database.h"
#include "db/Export.h"

namespace korvanta {

// The lists that take a code from the path (harvest year, warehouse, production cycle, occurrence): a code
// of 0 or less asks for every row (`todos`), any other code for its own rows (`do_codigo`, the code bound
// as $1).
inline std::optional<JsonArray> ListaPorCodigo(int32_t pCodigo, const char* todos, const char* do_codigo,
                                               const ExportOptions& options = {}) {
  if (pCodigo <= 0) return QueryJSONArray(todos, Params(), options);
  return QueryJSONArray(do_codigo, Params().Integer(pCodigo), options);
}

}  // namespace korvanta
