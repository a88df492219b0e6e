#include "services/uLancamentoService.h"

#include <limits>

#include "common/Error.h"
#include "common/Formats.h"
#include "db/Database.h"
#include "db/Export.h"
#include "db/Import.h"
#include "db/Write.h"

namespace korvanta {

namespace {

constexpr const char kErro[] = "{\"mensagem\":\"ERRO\"}";
constexpr const char kSucesso[] = "{\"mensagem\":\"SUCESSO\"}";

// The items and plots of every posting (`todos`) for the path parameter exactly "0"; otherwise those of the
// posting it names (`do_lancamento`, the id bound as $1), where a text that is no integer is an error raised
// before any statement runs ("00" is posting 0).
std::optional<JsonArray> ListaPorLancamento(const std::string& pIdLan, const char* todos,
                                            const char* do_lancamento) {
  if (pIdLan == "0") return QueryJSONArray(todos);
  return QueryJSONArray(do_lancamento, Params().Integer(ParseInteger(pIdLan)));
}

}  // namespace

// The lists are exported with the default options: the names as the database gives them, nulls as null.

// The sequence behind each id name. Drawn on the caller's own connection, inside its transaction: nextval is
// never rolled back, so the value is taken whatever becomes of the transaction, and the operation never
// holds a second connection (a bounded pool of connections could otherwise run out with every holder
// waiting for one more).
constexpr const char kSelectProximoIdAplicacoes[] = "select nextval('arqaplicacoes_id_seq')";

int32_t GerarProximoId(Connection& connection, const std::string& pNomeId) {
  if (pNomeId != "ID_APLICACOES") throw NumberingError("No sequence for the id '" + pNomeId + "'");
  const int64_t value = connection.QueryWholeNumber(kSelectProximoIdAplicacoes);
  // The posting columns hold 32-bit ids: a larger value must not wrap into someone else's id.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    throw NumberingError("The value " + std::to_string(value) + " of " + pNomeId +
                         " is beyond the range of an id");
  }
  return static_cast<int32_t>(value);
}

// One row per posting with at most one of its items: the first one recorded, its product's name and its
// quantity (0 without an item).
constexpr const char kSelectLancamentos[] =
    "select a.id, a.numcompeso, a.imei, a.tiplan, a.datlan, a.horlan, a.codciclo, a.codfun, a.nomfun, "
    "a.codbem, a.nombem, a.anotacao, a.tiptalhao, a.status, e.nompro, coalesce(i.qtdpro, 0) as qtdpro "
    "from arqaplicacoes a "
    "left join (select distinct on (idlan) idlan, codprodid, qtdpro from arqaplicacaoitens "
    "order by idlan, id) i on i.idlan = a.id "
    "left join arqest e on e.codproid = i.codprodid";

std::optional<JsonArray> TLancamentoService::GetLancamentos() {
  return QueryJSONArray(kSelectLancamentos);
}

constexpr const char kSelectTodosItens[] =
    "select id, idlan, codprodid, coalesce(qtdpro, 0) as qtdpro, coddep, nomdep, anotacao, codetapa, qtdha, "
    "qtdporha, sitlan, status from arqaplicacaoitens";
constexpr const char kSelectItensDoLancamento[] =
    "select id, idlan, codprodid, coalesce(qtdpro, 0) as qtdpro, coddep, nomdep, anotacao, codetapa, qtdha, "
    "qtdporha, sitlan, status from arqaplicacaoitens where idlan = $1";

std::optional<JsonArray> TLancamentoService::GetLancamentoItens(const std::string& pIdLan) {
  return ListaPorLancamento(pIdLan, kSelectTodosItens, kSelectItensDoLancamento);
}

constexpr const char kSelectTodosTalhoes[] = "select id, idlan, codnome, qtd, status from arqaplicacaotalhao";
constexpr const char kSelectTalhoesDoLancamento[] =
    "select id, idlan, codnome, qtd, status from arqaplicacaotalhao where idlan = $1";

std::optional<JsonArray> TLancamentoService::GetLancamentoTalhao(const std::string& pIdLan) {
  return ListaPorLancamento(pIdLan, kSelectTodosTalhoes, kSelectTalhoesDoLancamento);
}

constexpr const char kInsertAplicacao[] =
    "insert into ARQAPLICACOES (ID, NUMCOMPESO, IMEI, TIPLAN, DATLAN, HORLAN, CODCICLO, CODFUN, NOMFUN, "
    "CODBEM, NOMBEM, ANOTACAO, TIPTALHAO, STATUS) "
    "values ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14)";
constexpr const char kInsertAplicacaoItem[] =
    "insert into ARQAPLICACAOITENS (IDLAN, CODPRODID, QTDPRO, CODDEP, NOMDEP, ANOTACAO, CODETAPA, QTDHA, "
    "QTDPORHA, SITLAN, STATUS) "
    "values ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)";
constexpr const char kInsertAplicacaoTalhao[] =
    "insert into ARQAPLICACAOTALHAO (IDLAN, CODNOME, QTD, STATUS) values ($1, $2, $3, $4)";

// Stores one posting under a new id: the header (only the first object of `pLancamento`), then its items
// and its plots in the order of their arrays, each row its own insert, all in one transaction. A header text
// that holds no row is answered by the pipeline, before an id is drawn; the items and plots are loaded
// inside the guard, after the id.
std::string TLancamentoService::EnviarDadosLancamento(UploadText pLancamento, UploadText pItens,
                                                      UploadText pTalhoes) {
  const Upload cabecalho{.text = pLancamento, .load = LoadUpload::kAfterBegin};
  return GuardedWrite(kErro, cabecalho, [&](Connection& connection, const LoadedRows& lancamento) {
    // Without a header there is nothing to store.
    if (lancamento.RowCount() == 0) return std::string(kSucesso);

    const int32_t id = GerarProximoId(connection, "ID_APLICACOES");
    connection.Execute(kInsertAplicacao, Params()
                                             .Integer(id)
                                             .Integer(lancamento.AsInteger(0, "NUMCOMPESO"))
                                             .Text(lancamento.AsText(0, "IMEI"))
                                             .Integer(lancamento.AsInteger(0, "TIPLAN"))
                                             .Timestamp(lancamento.AsDateTime(0, "DATLAN"))
                                             .Text(lancamento.AsText(0, "HORLAN"))
                                             .Integer(lancamento.AsInteger(0, "CODCICLO"))
                                             .Text(lancamento.AsText(0, "CODFUN"))
                                             .Text(lancamento.AsText(0, "NOMFUN"))
                                             .Integer(lancamento.AsInteger(0, "CODBEM"))
                                             .Text(lancamento.AsText(0, "NOMBEM"))
                                             .Text(lancamento.AsText(0, "ANOTACAO"))
                                             .Text(lancamento.AsText(0, "TIPTALHAO"))
                                             .Text(lancamento.AsText(0, "status")));

    const LoadedRows itens = OpenUpload(pItens);
    for (size_t row = 0; row < itens.RowCount(); ++row) {
      connection.Execute(kInsertAplicacaoItem, Params()
                                                   .Integer(id)
                                                   .Integer(itens.AsInteger(row, "CODPRODID"))
                                                   .Float(itens.AsFloat(row, "QTDPRO"))
                                                   .Integer(itens.AsInteger(row, "CODDEP"))
                                                   .Text(itens.AsText(row, "NOMDEP"))
                                                   .Text(itens.AsText(row, "ANOTACAO"))
                                                   .Integer(itens.AsInteger(row, "CODETAPA"))
                                                   .Float(itens.AsFloat(row, "QTDHA"))
                                                   .Float(itens.AsFloat(row, "QTDPORHA"))
                                                   .Text(itens.AsText(row, "SITLAN"))
                                                   .Text(itens.AsText(row, "status")));
    }

    const LoadedRows talhoes = OpenUpload(pTalhoes);
    for (size_t row = 0; row < talhoes.RowCount(); ++row) {
      connection.Execute(kInsertAplicacaoTalhao, Params()
                                                     .Integer(id)
                                                     .Text(talhoes.AsText(row, "CODNOME"))
                                                     .Float(talhoes.AsFloat(row, "QTD"))
                                                     .Text(talhoes.AsText(row, "status")));
    }
    return std::string(kSucesso);
  });
}

}  // namespace korvanta
