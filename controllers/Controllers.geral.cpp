/*
 * Read-only HTTP endpoints for farm reference data and deposit stock, where each handler hands the
 * result of one TGeralService call to the response. Registry maps the paths to the handlers, all
 * of them GET routes. No handler catches anything, so an exception from the service passes through
 * to whoever called the handler.
 */
#include "controllers/Controllers.geral.h"

#include <cstdint>
#include <string_view>

#include "services/uGeralService.h"

namespace korvanta::Controllers::geral {

namespace {

// The request goes unused, but the parameter stays because the router's handlers share one
// signature.
void GetFazendas(const Request& /*request*/, Response& response) {
  response.SetContent(TGeralService::GetFazendas());
}

void GetCentroCusto(const Request& /*request*/, Response& response) {
  response.SetContent(TGeralService::GetCentroCusto());
}

void GetCicloProd(const Request& /*request*/, Response& response) {
  response.SetContent(TGeralService::GetCicloProd());
}

void GetLotes(const Request& /*request*/, Response& response) {
  response.SetContent(TGeralService::GetLotes());
}

void GetLotesCiclo(const Request& /*request*/, Response& response) {
  response.SetContent(TGeralService::GetLotesCiclo());
}

void GetSafras(const Request& request, Response& response) {
  // The name "ano" has to match the ":ano" piece of the route in Registry; for v1/safra/2024 the
  // service receives the integer 2024.
  response.SetContent(TGeralService::GetSafras(request.ParamAsIntegerOrZero("ano")));
}

void GetMercadorias(const Request& /*request*/, Response& response) {
  response.SetContent(TGeralService::GetMercadorias());
}

void GetDepositos(const Request& /*request*/, Response& response) {
  response.SetContent(TGeralService::GetDepositos());
}

void ConsultarEstoqueDeposito(const Request& request, Response& response) {
  // The deposit code comes from the path, so v1/estoquedeposito/7 asks the service for deposit 7.
  response.SetContent(TGeralService::ConsultarEstoqueDeposito(request.ParamAsIntegerOrZero("coddep")));
}

void GetFuncionarios(const Request& /*request*/, Response& response) {
  response.SetContent(TGeralService::GetFuncionarios());
}

void GetTipoOcorrencia(const Request& /*request*/, Response& response) {
  response.SetContent(TGeralService::GetTipoOcorrencia());
}

}  // namespace

void Registry(Router& router) {
  router.Get("v1/fazenda", GetFazendas);
  router.Get("v1/centrocusto", GetCentroCusto);
  router.Get("v1/cicloproducao", GetCicloProd);
  router.Get("v1/lote", GetLotes);
  router.Get("v1/lotesciclo", GetLotesCiclo);
  // Renaming a ":" piece here means renaming it in the handler that looks it up as well.
  router.Get("v1/safra/:ano", GetSafras);
  router.Get("v1/mercadoria", GetMercadorias);
  router.Get("v1/deposito", GetDepositos);
  router.Get("v1/estoquedeposito/:coddep", ConsultarEstoqueDeposito);
  router.Get("v1/funcionario", GetFuncionarios);
  router.Get("v1/tipoocorrencia", GetTipoOcorrencia);
}

}  // namespace korvanta::Controllers::geral
