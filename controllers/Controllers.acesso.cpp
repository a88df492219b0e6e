/*
 * HTTP handlers for users, sign-in and access logging, each of which unpacks a request, makes one
 * TAcessoService call and passes the result to the response. Registry binds them to their paths.
 * The three sign-in handlers answer through SendSignIn, which marks refusals on the response, and
 * their routes are registered with PostSignIn instead of Post.
 */
#include "controllers/Controllers.acesso.h"

#include <string>

#include "server/BodyReader.h"
#include "services/uAcessoService.h"

namespace korvanta::Controllers::acesso {

namespace {

// A sign-in's answer; a refused password is a guess the listener counts against the client's address.
void SendSignIn(Response& response, std::string result) {
  // The result must be examined before the next line moves it away.
  response.sign_in_refused = IsAcessoNegado(result);
  response.Send(std::move(result));
}

void GetUsuarios(const Request& /*request*/, Response& response) {
  response.SetContent(TAcessoService::GetUsuarios());
}

void GetUsuario(const Request& request, Response& response) {
  // The code travels to the service as text here, whereas the handlers that read a body pass it as
  // an integer.
  response.SetContent(TAcessoService::GetUsuario(std::string(request.Param("codusu"))));
}

void ValidarAcessoUsuario(const Request& request, Response& response) {
  const JsonBody& body = JsonBody::Of(request);
  const std::string imei = body.AsText("imei");
  const int32_t codusu = body.AsInteger("codusu");
  response.Send(TAcessoService::ValidarAcessoUsuario(codusu, imei));
}

// The extra `password_offset` keeps this from being a plain route handler, so Registry wraps it in
// a lambda.
void EfetuarLogin(const Request& request, Response& response, int password_offset) {
  const JsonBody& body = JsonBody::Of(request);
  const std::string senha = body.AsText("senha");
  const int32_t codusu = body.AsInteger("codusu");
  SendSignIn(response, TAcessoService::EfetuarLogin(codusu, senha, password_offset));
}

void LoginAcessoMobile(const Request& request, Response& response) {
  const JsonBody& body = JsonBody::Of(request);
  const std::string imei = body.AsText("imei");
  const int32_t codusu = body.AsInteger("codusu");
  SendSignIn(response, TAcessoService::LoginAcessoMobile(imei, codusu));
}

// Unlike LoginAcessoMobile, this takes no user code: `imei` is the only input the service gets.
void LogonAcessoMobile(const Request& request, Response& response) {
  const JsonBody& body = JsonBody::Of(request);
  const std::string imei = body.AsText("imei");
  SendSignIn(response, TAcessoService::LogonAcessoMobile(imei));
}

void RegistrarLogAcesso(const Request& request, Response& response) {
  const JsonBody& body = JsonBody::Of(request);
  const int32_t codusu = body.AsInteger("codusu");
  const std::string maquina = body.AsText("maquina");
  const std::string ipmaquina = body.AsText("ipmaquina");
  response.Send(TAcessoService::RegistrarLogAcesso(codusu, maquina, ipmaquina));
}

}  // namespace

void Registry(Router& router, int password_offset) {
  router.Get("v1/acesso/usuario", GetUsuarios);
  router.Get("v1/acesso/usuario/:codusu", GetUsuario);
  router.Post("v1/acesso/validaracessousuario", ValidarAcessoUsuario);
  // The offset is captured by value because the handler runs long after Registry has returned and
  // its parameter is gone.
  router.PostSignIn("v1/acesso/efetuarlogin", [password_offset](const Request& request, Response& response) {
    EfetuarLogin(request, response, password_offset);
  });
  router.PostSignIn("v1/acesso/loginacessomobile", LoginAcessoMobile);
  router.PostSignIn("v1/acesso/logonacessomobile", LogonAcessoMobile);
  router.Post("v1/acesso/registrarlogacesso", RegistrarLogAcesso);
}

}  // namespace korvanta::Controllers::acesso
