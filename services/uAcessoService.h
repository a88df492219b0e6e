#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/Json.h"

namespace korvanta {

// Users, sign-in, the mobile-access right, device sign-ons and the access log.
class TAcessoService {
 public:
  TAcessoService() = delete;

  static std::optional<JsonArray> GetUsuarios();
  static std::optional<JsonArray> GetUsuario(const std::string& pCodUsu);
  // `pOffset`: the offset the office system encodes passwords with (see CodificarSenha).
  static std::string EfetuarLogin(int32_t pCodUsu, const std::string& pSenha, int pOffset);
  static std::string ValidarAcessoUsuario(int32_t pCodUsu, const std::string& pImei);
  static std::string LoginAcessoMobile(const std::string& pImei, int32_t pCodUsu);
  static std::string LogonAcessoMobile(const std::string& pImei);
  static std::string RegistrarLogAcesso(int32_t pCodUsu, const std::string& pMaquina,
                                        const std::string& pIpMaquina);
};

// True for the answer of a sign-in refused for a wrong user or password (not for a user without the mobile
// right, which no guess can change).
bool IsAcessoNegado(const std::string& pResult);

// Shifts every UTF-16 code unit of `text` by `pOffset` (modulo 65536), as the office system encodes the
// passwords it stores. Returns nothing when the result cannot be stored as text (a lone surrogate or a zero
// code unit): such a password matches no one.
std::optional<std::string> CodificarSenha(const std::string& text, int pOffset);

}  // namespace korvanta
