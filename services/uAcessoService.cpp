#include "services/uAcessoService.h"

#include <rapidjson/encodings.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/stringbuffer.h>

#include "common/Formats.h"
#include "common/Regional.h"
#include "db/Database.h"
#include "db/Export.h"
#include "db/Write.h"

namespace korvanta {

namespace {

constexpr const char kSucesso[] = "{\"result\":\"SUCESSO\"}";
constexpr const char kErro[] = "{\"result\":\"ERRO\"}";
constexpr const char kAcessoNegado[] = "{\"result\":\"ACESSO_NEGADO\"}";
constexpr const char kAcessoNegado002[] = "{\"result\":\"ACESSO_NEGADO_002\"}";

// Only this exact text in arqusuarios.acessomobile grants the right to the mobile app.
constexpr const char kAcessoMobilePermitido[] = "S";

// The UTF-16 code units of a text, read the way the transcoder reads a stream; 0 past the end.
struct CodeUnitStream {
  using Ch = char16_t;
  const std::u16string& units;
  std::size_t position = 0;
  Ch Peek() const { return position < units.size() ? units[position] : Ch{0}; }
  Ch Take() { return position < units.size() ? units[position++] : Ch{0}; }
  std::size_t Tell() const { return position; }
};

using Utf8 = rapidjson::UTF8<char>;
using Utf16 = rapidjson::UTF16<char16_t>;

// The UTF-16 code units of `text`; nothing when it is not well-formed UTF-8.
std::optional<std::u16string> ToUtf16(const std::string& text) {
  rapidjson::MemoryStream in(text.data(), text.size());
  rapidjson::GenericStringBuffer<Utf16> out;
  while (in.Tell() < text.size())
    if (!rapidjson::Transcoder<Utf8, Utf16>::Transcode(in, out)) return std::nullopt;
  return std::u16string(out.GetString(), out.GetSize() / sizeof(char16_t));
}

// The UTF-8 form of `units`; nothing when they hold a zero or a surrogate without its partner, which no
// database text can hold.
std::optional<std::string> FromUtf16(const std::u16string& units) {
  if (units.find(u'\0') != std::u16string::npos) return std::nullopt;
  CodeUnitStream in{units};
  rapidjson::StringBuffer out;
  while (in.Tell() < units.size())
    if (!rapidjson::Transcoder<Utf16, Utf8>::Transcode(in, out)) return std::nullopt;
  return std::string(out.GetString(), out.GetSize());
}

// The time text stored in `hora`: the local time of day in the host's long time format, at most 8
// characters.
std::string HoraAtual() {
  std::string hora = FormatLongTime(LocalNow(), Regional());
  if (hora.size() > 8) hora.resize(8);
  return hora;
}

}  // namespace

std::optional<std::string> CodificarSenha(const std::string& text, int pOffset) {
  std::optional<std::u16string> units = ToUtf16(text);
  if (!units) return std::nullopt;
  for (char16_t& unit : *units)
    unit = static_cast<char16_t>((unit + pOffset) & 0xFFFF);
  return FromUtf16(*units);
}

// ---------------------------------------------------------------------------------------------------------
// Users

constexpr const char kSelectUsuarios[] =
    "select codusu, nomusu, senusu, ususuper, acessomobile from arqusuarios";

std::optional<JsonArray> TAcessoService::GetUsuarios() {
  return QueryJSONArray(kSelectUsuarios, Params());
}

constexpr const char kSelectUsuario[] =
    "select codusu, nomusu, senusu, ususuper, acessomobile from arqusuarios where codusu = $1";

std::optional<JsonArray> TAcessoService::GetUsuario(const std::string& pCodUsu) {
  // A code that is not an integer fails here, before the database is touched.
  const int32_t codusu = ParseInteger(pCodUsu);
  return QueryJSONArray(kSelectUsuario, Params().Integer(codusu));
}

constexpr const char kSelectLogin[] =
    "select codusu, nomusu from arqusuarios where codusu = $1 and senusu = $2";

std::string TAcessoService::EfetuarLogin(int32_t pCodUsu, const std::string& pSenha, int pOffset) {
  return GuardedWrite(kErro, [&](Connection& connection) -> std::string {
    // A password whose encoding no database text can hold matches no stored password.
    const std::optional<std::string> senusu = CodificarSenha(pSenha, pOffset);
    if (!senusu) return kAcessoNegado;
    const RowSet rows = connection.Query(kSelectLogin, Params().Integer(pCodUsu).Text(*senusu));
    return rows.RowCount() > 0 ? kSucesso : kAcessoNegado;
  });
}

// ---------------------------------------------------------------------------------------------------------
// Mobile access, device sign-ons and the access log

constexpr const char kSelectAcessoMobile[] =
    "select 1 from arqusuarios where codusu = $1 and acessomobile = $2";

// Whether the user may use the mobile app. That right belongs to the user (arqusuarios.acessomobile): no
// table grants it to a device. The app asks this before it signs the device on, so on a first sign-on the
// device is recorded nowhere yet (LoginAcessoMobile records it, after the same check). The device number
// comes in the same body shape as the sign-on's and is accepted for that call, not used.
std::string TAcessoService::ValidarAcessoUsuario(int32_t pCodUsu, const std::string& /*pImei*/) {
  return GuardedWrite(kErro, [&](Connection& connection) -> std::string {
    const RowSet rows =
        connection.Query(kSelectAcessoMobile, Params().Integer(pCodUsu).Text(kAcessoMobilePermitido));
    return rows.RowCount() > 0 ? kSucesso : kAcessoNegado002;
  });
}

constexpr const char kInsertAcessoMobile[] =
    "insert into monacessomobile (imei, codusu, data, hora) values ($1, $2, $3, $4)";

std::string TAcessoService::LoginAcessoMobile(const std::string& pImei, int32_t pCodUsu) {
  return GuardedWrite(kErro, [&](Connection& connection) -> std::string {
    // Only a user with the mobile right may sign a device on; the check shares the insert's transaction.
    const RowSet permitido =
        connection.Query(kSelectAcessoMobile, Params().Integer(pCodUsu).Text(kAcessoMobilePermitido));
    if (permitido.RowCount() == 0) return kAcessoNegado002;
    Params params;
    params.Text(pImei).Integer(pCodUsu).Timestamp(LocalNow());
    params.Text(HoraAtual());
    connection.Execute(kInsertAcessoMobile, params);
    return kSucesso;
  });
}

constexpr const char kDeleteAcessoMobile[] = "delete from monacessomobile where imei = $1";

std::string TAcessoService::LogonAcessoMobile(const std::string& pImei) {
  return GuardedWrite(kErro, [&](Connection& connection) -> std::string {
    connection.Execute(kDeleteAcessoMobile, Params().Text(pImei));
    return kSucesso;
  });
}

constexpr const char kInsertLogAcesso[] =
    "insert into tblogacessos (tipacesso, codusu, data, maquina, sistema, ipmaquina, numterminal, hora) "
    "values ($1, $2, $3, $4, $5, $6, $7, $8)";

std::string TAcessoService::RegistrarLogAcesso(int32_t pCodUsu, const std::string& pMaquina,
                                               const std::string& pIpMaquina) {
  return GuardedWrite(kErro, [&](Connection& connection) -> std::string {
    // The mobile app's accesses are logged with type "M", system "RovODUz" and terminal 0.
    Params params;
    params.Text("M")
        .Integer(pCodUsu)
        .Date(LocalNow())
        .Text(pMaquina)
        .Text("RovODUz")
        .Text(pIpMaquina)
        .Integer(0);
    params.Text(HoraAtual());
    connection.Execute(kInsertLogAcesso, params);
    return kSucesso;
  });
}

bool IsAcessoNegado(const std::string& pResult) {
  return pResult == kAcessoNegado;
}

}  // namespace korvanta
