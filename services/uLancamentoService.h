#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/Json.h"
#include "common/UploadText.h"

namespace korvanta {

// Field applications: postings of inputs applied in the field, with their items and plots.
class TLancamentoService {
 public:
  TLancamentoService() = delete;

  static std::optional<JsonArray> GetLancamentos();
  static std::optional<JsonArray> GetLancamentoItens(const std::string& pIdLan);
  static std::optional<JsonArray> GetLancamentoTalhao(const std::string& pIdLan);
  // The three uploads (UploadText) are decoded in place by the import.
  static std::string EnviarDadosLancamento(UploadText pLancamento, UploadText pItens, UploadText pTalhoes);
};

class Connection;

// The next value of a named id: "ID_APLICACOES" draws from arqaplicacoes_id_seq on `connection`, inside the
// transaction it may hold; the value stays taken if that transaction rolls back.
int32_t GerarProximoId(Connection& connection, const std::string& pNomeId);

}  // namespace korvanta
