#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/Json.h"

namespace korvanta {

// Occurrences recorded in the field and their photos.
class TOcorrenciaService {
 public:
  TOcorrenciaService() = delete;

  static std::optional<JsonArray> GetRegistroOcorrencias(int32_t pCodCiclo);
  static std::string RegistrarOcorrencia(const std::string& pOcorrencias);
  static std::string EnviarDadosOcorrencias(const std::string& pOcorrencias);
  static std::string EditarDadosOcorrencias(const std::string& pOcorrencias);
  static std::optional<JsonArray> GetTipoOcorrencia();
  static std::optional<JsonArray> GetRegistroOcorrenciaImagens(int32_t pIdRegOco);
  static std::string RegistrarOcorrenciaImagens(const std::string& pOcorrenciaImagens,
                                                const std::string& pOcoSinc);
  static std::string EditarOcorrenciaImagens(const std::string& pRegistroOcorrenciaImagens);
};

}  // namespace korvanta
