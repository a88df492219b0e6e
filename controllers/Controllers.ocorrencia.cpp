#include "controllers/Controllers.ocorrencia.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "server/BodyReader.h"
#include "services/uOcorrenciaService.h"

namespace korvanta::Controllers::ocorrencia {

namespace {

// A body member read as text, without copying a string member: an upload text runs to megabytes (a batch
// of thousands of occurrences, a photo). Other members are converted into `converted` by the usual rules.
const std::string& BodyText(const JsonBody& body, std::string_view name, std::string& converted) {
  const JsonBody::Member* member = body.Find(name);
  if (member != nullptr && member->kind == JsonBody::Kind::String) return member->text;
  converted = body.AsText(name);
  return converted;
}

void GetRegistroOcorrencias(const Request& request, Response& response) {
  response.SetContent(TOcorrenciaService::GetRegistroOcorrencias(request.ParamAsIntegerOrZero("codciclo")));
}

void RegistrarOcorrencia(const Request& request, Response& response) {
  const JsonBody body = JsonBody::Parse(request.body);
  std::string converted;
  response.Send(TOcorrenciaService::RegistrarOcorrencia(BodyText(body, "ocorrencia", converted)));
}

// "acao" chooses between a batch of new occurrences and a batch of edits, in exactly these letters; any
// other value stores nothing and leaves the answer empty.
void SincronizarOcorrencias(const Request& request, Response& response) {
  const JsonBody body = JsonBody::Parse(request.body);
  std::string converted;
  const std::string& ocorrencia = BodyText(body, "ocorrencia", converted);
  const std::string acao = body.AsText("acao");
  if (acao == "INSERT") {
    response.Send(TOcorrenciaService::EnviarDadosOcorrencias(ocorrencia));
  } else if (acao == "EDIT") {
    response.Send(TOcorrenciaService::EditarDadosOcorrencias(ocorrencia));
  }
}

void GetRegistroOcorrenciaImagens(const Request& request, Response& response) {
  response.SetContent(
      TOcorrenciaService::GetRegistroOcorrenciaImagens(request.ParamAsIntegerOrZero("IdRegOco")));
}

void RegistrarOcorrenciaImagens(const Request& request, Response& response) {
  const JsonBody body = JsonBody::Parse(request.body);
  std::string converted;
  const std::string& ocorrencia = BodyText(body, "ocorrencia", converted);
  const std::string ocosinc = body.AsText("ocosinc");
  response.Send(TOcorrenciaService::RegistrarOcorrenciaImagens(ocorrencia, ocosinc));
}

void EditarOcorrenciaImagens(const Request& request, Response& response) {
  const JsonBody body = JsonBody::Parse(request.body);
  std::string converted;
  response.Send(TOcorrenciaService::EditarOcorrenciaImagens(BodyText(body, "ocorrencia", converted)));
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
