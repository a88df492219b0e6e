/*
 * Turns four HTTP routes under v1/aplicacao into calls to TLancamentoService and puts what each
 * call returns into the response. The handlers keep no state between requests: the reads pass on
 * at most one path parameter, the upload three members of its JSON body.
 */
#include "controllers/Controllers.lancamento.h"

#include <string>

#include "server/BodyReader.h"
#include "services/uLancamentoService.h"

namespace korvanta::Controllers::lancamento {

namespace {

void GetLancamentos(const Request& /*request*/, Response& response) {
  response.SetContent(TLancamentoService::GetLancamentos());
}

void GetLancamentoItens(const Request& request, Response& response) {
  // The id stays text: a request for v1/aplicacao/itens/42 hands the service "42", not a number.
  const std::string id_lancamento(request.Param("pIdLan"));
  response.SetContent(TLancamentoService::GetLancamentoItens(id_lancamento));
}

void GetLancamentoTalhao(const Request& request, Response& response) {
  const std::string id_lancamento(request.Param("pIdLan"));
  response.SetContent(TLancamentoService::GetLancamentoTalhao(id_lancamento));
}

// The app sends the header, the items and the plots each as a JSON text inside a string member.
void EnviarDadosLancamento(const Request& request, Response& response) {
  JsonBody& body = JsonBody::Of(request);
  UploadText lancamento = body.AsUpload("lancamento");
  UploadText itens = body.AsUpload("itens");
  UploadText talhoes = body.AsUpload("talhoes");
  // The three texts are moved from here, so nothing after this call may read them.
  response.Send(
      TLancamentoService::EnviarDadosLancamento(std::move(lancamento), std::move(itens), std::move(talhoes)));
}

}  // namespace

void Registry(Router& router) {
  router.Get("v1/aplicacao/lancamento", GetLancamentos);
  // The name after the colon must match the one the handler gives to Param.
  router.Get("v1/aplicacao/itens/:pIdLan", GetLancamentoItens);
  router.Get("v1/aplicacao/talhao/:pIdLan", GetLancamentoTalhao);
  router.Post("v1/aplicacao/sincronizar", EnviarDadosLancamento);
}

}  // namespace korvanta::Controllers::lancamento
