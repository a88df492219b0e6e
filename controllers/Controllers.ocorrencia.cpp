#include "controllers/Controllers.ocorrencia.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "server/BodyReader.h"
#include "services/uOcorrenciaService.h"

namespace korvanta::Controllers::ocorrencia {

namespace {

void GetRegistroOcorrencias(const Request& request, Response& response) {
  response.SetContent(TOcorrenciaService::GetRegistroOcorrencias(request.ParamAsIntegerOrZero("codciclo")));
}

// The uploads are handed on as they stand in the body, without a copy: a batch of thousands of
// occurrences, a photo, run to megabytes.
void RegistrarOcorrencia(const Request& request, Response& response) {
  response.Send(TOcorrenciaService::RegistrarOcorrencia(JsonBody::Of(request).AsUpload("ocorrencia")));
}

// "acao" chooses between a batch of new occurrences and a batch of edits, in exactly these letters; any
// other value stores nothing and leaves the answer empty.
void SincronizarOcorrencias(const Request& request, Response& response) {
  JsonBody& body = JsonBody::Of(request);
  UploadText ocorrencia = body.AsUpload("ocorrencia");
  const std::string acao = body.AsText("acao");
  if (acao == "INSERT") {
    response.Send(TOcorrenciaService::EnviarDadosOcorrencias(std::move(ocorrencia)));
  } else if (acao == "EDIT") {
    response.Send(TOcorrenciaService::EditarDadosOcorrencias(std::move(ocorrencia)));
  }
}

void GetRegistroOcorrenciaImagens(const Request& request, Response& response) {
  response.SetContent(
      TOcorrenciaService::GetRegistroOcorrenciaImagens(request.ParamAsIntegerOrZero("IdRegOco")));
}

void RegistrarOcorrenciaImagens(const Request& request, Response& response) {
  JsonBody& body = JsonBody::Of(request);
  UploadText ocorrencia = body.AsUpload("ocorrencia");
  const std::string ocosinc = body.AsText("ocosinc");
  response.Send(TOcorrenciaService::RegistrarOcorrenciaImagens(std::move(ocorrencia), ocosinc));
}

void EditarOcorrenciaImagens(const Request& request, Response& response) {
  response.Send(TOcorrenciaService::EditarOcorrenciaImagens(JsonBody::Of(request).AsUpload("ocorrencia")));
}

}  // namespace

void Registry(Router& router) {
  router.Get("v1/regocorrencias/:codciclo", GetRegistroOcorrencias);
  router.Post("v1/ocorrencia/registrar", RegistrarOcorrencia);
  router.Post("v1/ocorrencia/sincronizar", SincronizarOcorrencias);
  router.Get("v1/regocorrenciaimagens/:IdRegOco", GetRegistroOcorrenciaImagens);
  router.Post("v1/ocorrenciaimagens/registrar", RegistrarOcorrenciaImagens);
  router.Post("v1/ocorrenciaimagens/sincronizar", EditarOcorrenciaImagens);
}

}  // namespace korvanta::Controllers::ocorrencia
