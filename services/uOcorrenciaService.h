#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/Json.h"
#include "common/UploadText.h"

namespace korvanta {

// Occurrences recorded in the field and their photos. The uploads (UploadText) are decoded in place by
// the import: a photo is never copied.
class TOcorrenciaService {
 public:
  TOcorrenciaService() = delete;

  static std::optional<JsonArray> GetRegistroOcorrencias(int32_t pCodCiclo);
  static std::string RegistrarOcorrencia(UploadText pOcorrencias);
  static std::string EnviarDadosOcorrencias(UploadText pOcorrencias);
  static std::string EditarDadosOcorrencias(UploadText pOcorrencias);
  static std::optional<JsonArray> GetTipoOcorrencia();
  static std::optional<JsonArray> GetRegistroOcorrenciaImagens(int32_t pIdRegOco);
  static std::string RegistrarOcorrenciaImagens(UploadText pOcorrenciaImagens, const std::string& pOcoSinc);
  static std::string EditarOcorrenciaImagens(UploadText pRegistroOcorrenciaImagens);
};

}  // namespace korvanta
