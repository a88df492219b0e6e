/*
 * Runs one fixed SELECT per call and returns the rows as a JSON array, keeping no state.
 */
#pragma once

#include <cstdint>
#include <optional>

#include "common/Json.h"

namespace korvanta {

// The read-only reference lists the mobile app downloads to work offline.
class TGeralService {
 public:
  TGeralService() = delete;

  static std::optional<JsonArray> GetFazendas();
  static std::optional<JsonArray> GetCentroCusto();
  static std::optional<JsonArray> GetCicloProd();
  static std::optional<JsonArray> GetLotes();
  static std::optional<JsonArray> GetLotesCiclo();
  // 2024 gives harvests that both start and end in 2024; 0 or less gives all.
  static std::optional<JsonArray> GetSafras(int32_t pAno);
  static std::optional<JsonArray> GetMercadorias();
  static std::optional<JsonArray> GetDepositos();
  // 0 or less covers every warehouse, still one row per warehouse and product.
  static std::optional<JsonArray> ConsultarEstoqueDeposito(int32_t pCodDep);
  static std::optional<JsonArray> GetFuncionarios();
  static std::optional<JsonArray> GetTipoOcorrencia();
};

}  // namespace korvanta
