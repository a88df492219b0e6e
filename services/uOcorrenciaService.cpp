#include "services/uOcorrenciaService.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "db/Database.h"
#include "db/Export.h"
#include "db/Import.h"
#include "db/Write.h"
#include "services/Listas.h"
#include "services/uGeralService.h"

namespace korvanta {

namespace {

// Answers of the registration routes and of the photo routes.
constexpr const char kErro[] = "{\"mensagem\":\"ERRO\"}";
constexpr const char kSucesso[] = "{\"mensagem\":\"SUCESSO\"}";
// Answers of the synchronisation route: bare words, as the app has always read them.
constexpr const char kErroSincronizacao[] = "ERRO";
constexpr const char kSucessoSincronizacao[] = "SUCESSO";

// Every row the server writes is marked for the office system's next synchronisation.
constexpr const char kSincronizarApp[] = "S";

// An edit keeps a cancelled occurrence or photo cancelled; anything else it stores becomes altered.
std::string_view EditedStatus(const std::string& status) {
  return status == "C" ? "C" : "A";
}

// The text of an uploaded member without copying it: a photo in Base64 runs to megabytes. Members that do
// not hold a text are converted into `converted`.
std::string_view TextInPlace(const LoadedRows& rows, size_t row, std::string_view name,
                             std::string& converted) {
  if (const auto* text = std::get_if<std::string_view>(&rows.At(row, rows.FindColumn(name)))) return *text;
  converted = rows.AsText(row, name);
  return converted;
}

// The `id` of the first row, when there is one (several occurrences may carry the same device number).
std::optional<int32_t> FirstId(const RowSet& rows) {
  if (rows.RowCount() == 0) return std::nullopt;
  return static_cast<int32_t>(rows.GetInt64(0, 0));
}

}  // namespace

// Occurrences of every production cycle, or of one. The app reads the names in lower case and an empty
// text where a value is missing.
constexpr const char kSelectRegistroOcorrencias[] =
    "select id, idtipoco, tipoco, datoco, codnome, codlot, nomlot, codciclo, obs, codusu, imei, lat, lng, "
    "numcompeso, status, idref from arqregoco";
constexpr const char kSelectRegistroOcorrenciasDoCiclo[] =
    "select id, idtipoco, tipoco, datoco, codnome, codlot, nomlot, codciclo, obs, codusu, imei, lat, lng, "
    "numcompeso, status, idref from arqregoco where codciclo = $1";

std::optional<JsonArray> TOcorrenciaService::GetRegistroOcorrencias(int32_t pCodCiclo) {
  return ListaPorCodigo(pCodCiclo, kSelectRegistroOcorrencias, kSelectRegistroOcorrenciasDoCiclo,
                        {.CaseNameDefinition = NameCase::cndLower, .ExportNullAsEmptyString = true});
}

// The occurrence types the app offers are the reference list of the same name.
std::optional<JsonArray> TOcorrenciaService::GetTipoOcorrencia() {
  return TGeralService::GetTipoOcorrencia();
}

constexpr const char kInsertOcorrencia[] =
    "insert into arqregoco (idtipoco, tipoco, datoco, codnome, nomlot, codciclo, obs, codusu, imei, "
    "lat, lng, numcompeso, codlot, status, sincronizarapp, idref) "
    "values ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16)";

// Stores the first occurrence of the upload and remembers the device's own number for it (`id` of the
// upload), so that its photos can name it by that number.
std::string TOcorrenciaService::RegistrarOcorrencia(UploadText pOcorrencias) {
  // An empty upload loads no row: the first read below then fails inside the guard.
  const Upload ocorrencias{.text = pOcorrencias, .load = LoadUpload::kBeforeBegin};
  return GuardedWrite(kErro, ocorrencias, [](Connection& connection, const LoadedRows& rows) {
    connection.Execute(kInsertOcorrencia, Params()
                                              .Integer(rows.AsInteger(0, "idtipoco"))
                                              .Text(rows.AsText(0, "tipoco"))
                                              .Timestamp(rows.AsDateTime(0, "datoco"))
                                              .Text(rows.AsText(0, "codnome"))
                                              .Text(rows.AsText(0, "nomlot"))
                                              .Integer(rows.AsInteger(0, "codciclo"))
                                              .Text(rows.AsText(0, "obs"))
                                              .Integer(rows.AsInteger(0, "codusu"))
                                              .Text(rows.AsText(0, "imei"))
                                              .Float(rows.AsFloat(0, "lat"))
                                              .Float(rows.AsFloat(0, "lng"))
                                              .Integer(rows.AsInteger(0, "numcompeso"))
                                              .Integer(rows.AsInteger(0, "codlot"))
                                              .Text(rows.AsText(0, "status"))
                                              .Text(kSincronizarApp)
                                              .Integer(rows.AsInteger(0, "id")));
    return std::string(kSucesso);
  });
}

// One execution for the whole batch, however many rows it holds: each column travels as one array, and the
// arrays are unnested side by side into rows. In the select list the unnests advance together row by row;
// in a from clause the database would first copy every array into a row store of its own.
constexpr const char kInsertOcorrencias[] =
    "insert into arqregoco (idtipoco, tipoco, datoco, codnome, codlot, nomlot, codciclo, obs, codusu, "
    "imei, lat, lng, numcompeso, status, sincronizarapp) "
    "select unnest($1::int4[]), unnest($2::text[]), unnest($3::timestamp[]), unnest($4::text[]), "
    "unnest($5::int4[]), unnest($6::text[]), unnest($7::int4[]), unnest($8::text[]), "
    "unnest($9::int4[]), unnest($10::text[]), unnest($11::float8[]), unnest($12::float8[]), "
    "unnest($13::int4[]), unnest($14::text[]), unnest($15::text[])";

namespace {

// Every occurrence of the upload bound, row by row, into the batch insert's column arrays. A member missing
// from the upload or a value that does not convert is an error here, before anything has run.
Params ParametrosDoLote(const LoadedRows& rows) {
  using Element = ArrayParam::Element;
  ArrayParam idtipoco(Element::kInt4), tipoco(Element::kText), datoco(Element::kTimestamp),
      codnome(Element::kText), codlot(Element::kInt4), nomlot(Element::kText), codciclo(Element::kInt4),
      obs(Element::kText), codusu(Element::kInt4), imei(Element::kText), lat(Element::kFloat8),
      lng(Element::kFloat8), numcompeso(Element::kInt4), status(Element::kText),
      sincronizarapp(Element::kText);
  for (size_t row = 0; row < rows.RowCount(); ++row) {
    idtipoco.Append(rows.AsInteger(row, "idtipoco"));
    tipoco.Append(rows.AsText(row, "tipoco"));
    datoco.AppendTimestamp(rows.AsDateTime(row, "datoco"));
    codnome.Append(rows.AsText(row, "codnome"));
    codlot.Append(rows.AsInteger(row, "codlot"));
    nomlot.Append(rows.AsText(row, "nomlot"));
    codciclo.Append(rows.AsInteger(row, "codciclo"));
    obs.Append(rows.AsText(row, "obs"));
    codusu.Append(rows.AsInteger(row, "codusu"));
    imei.Append(rows.AsText(row, "imei"));
    lat.Append(rows.AsFloat(row, "lat"));
    lng.Append(rows.AsFloat(row, "lng"));
    numcompeso.Append(rows.AsInteger(row, "numcompeso"));
    status.Append(rows.AsText(row, "status"));
    sincronizarapp.Append(std::string_view(kSincronizarApp));
  }
  Params params;
  params.Array(std::move(idtipoco))
      .Array(std::move(tipoco))
      .Array(std::move(datoco))
      .Array(std::move(codnome))
      .Array(std::move(codlot))
      .Array(std::move(nomlot))
      .Array(std::move(codciclo))
      .Array(std::move(obs))
      .Array(std::move(codusu))
      .Array(std::move(imei))
      .Array(std::move(lat))
      .Array(std::move(lng))
      .Array(std::move(numcompeso))
      .Array(std::move(status))
      .Array(std::move(sincronizarapp));
  return params;
}

}  // namespace

// Stores every occurrence of the upload, all or none. The upload's own `id` is not kept. An empty upload
// stores nothing and answers "ERRO".
std::string TOcorrenciaService::EnviarDadosOcorrencias(UploadText pOcorrencias) {
  const Upload ocorrencias{
      .text = pOcorrencias, .load = LoadUpload::kAfterBegin, .empty = EmptyUpload::kFailureText};
  return GuardedWrite(kErroSincronizacao, ocorrencias, ParametrosDoLote,
                      [](Connection& connection, const Params& params) {
                        connection.Execute(kInsertOcorrencias, params);
                        return std::string(kSucessoSincronizacao);
                      });
}

// Position, device number and server number of an occurrence are never edited.
constexpr const char kUpdateOcorrencia[] =
    "update arqregoco set idtipoco = $1, tipoco = $2, datoco = $3, codnome = $4, codlot = $5, nomlot = $6, "
    "codciclo = $7, obs = $8, codusu = $9, imei = $10, numcompeso = $11, status = $12, sincronizarapp = $13 "
    "where id = $14";

// Rewrites the occurrences the upload names by their server number (`idsinc`), all or none. A number that
// names no occurrence changes nothing and is no error.
std::string TOcorrenciaService::EditarDadosOcorrencias(UploadText pOcorrencias) {
  // An upload that loads nothing, an empty one too, cannot be walked: the pipeline answers it.
  const Upload ocorrencias{
      .text = pOcorrencias, .load = LoadUpload::kAfterBegin, .empty = EmptyUpload::kError};
  return GuardedWrite(kErroSincronizacao, ocorrencias, [](Connection& connection, const LoadedRows& rows) {
    for (size_t row = 0; row < rows.RowCount(); ++row) {
      connection.Execute(kUpdateOcorrencia, Params()
                                                .Integer(rows.AsInteger(row, "idtipoco"))
                                                .Text(rows.AsText(row, "tipoco"))
                                                .Timestamp(rows.AsDateTime(row, "datoco"))
                                                .Text(rows.AsText(row, "codnome"))
                                                .Integer(rows.AsInteger(row, "codlot"))
                                                .Text(rows.AsText(row, "nomlot"))
                                                .Integer(rows.AsInteger(row, "codciclo"))
                                                .Text(rows.AsText(row, "obs"))
                                                .Integer(rows.AsInteger(row, "codusu"))
                                                .Text(rows.AsText(row, "imei"))
                                                .Integer(rows.AsInteger(row, "numcompeso"))
                                                .Text(EditedStatus(rows.AsText(row, "status")))
                                                .Text(kSincronizarApp)
                                                .Integer(rows.AsInteger(row, "idsinc")));
    }
    return std::string(kSucessoSincronizacao);
  });
}

// Photos of every occurrence, or of one (its server number).
constexpr const char kSelectRegistroOcorrenciaImagens[] =
    "select id, idregoco, descricao, imagem, status from arqregoco_img";
constexpr const char kSelectRegistroOcorrenciaImagensDaOcorrencia[] =
    "select id, idregoco, descricao, imagem, status from arqregoco_img where idregoco = $1";

std::optional<JsonArray> TOcorrenciaService::GetRegistroOcorrenciaImagens(int32_t pIdRegOco) {
  return ListaPorCodigo(pIdRegOco, kSelectRegistroOcorrenciaImagens,
                        kSelectRegistroOcorrenciaImagensDaOcorrencia);
}

// The occurrence a device number names is locked until the photo is stored and its device number cleared,
// so that photos sent at once for occurrences sharing a device number each take a different one: first one
// that no other writer holds, else the next one to be released (a row held by the office system or a batch
// edit is waited for, never passed over for the lookup by server number).
constexpr const char kSelectOcorrenciaPorIdrefLivre[] =
    "select id from arqregoco where idref = $1 limit 1 for update skip locked";
constexpr const char kSelectOcorrenciaPorIdrefAguardando[] =
    "select id from arqregoco where idref = $1 limit 1 for update";
constexpr const char kSelectOcorrenciaPorId[] = "select id from arqregoco where id = $1";
constexpr const char kInsertOcorrenciaImagem[] =
    "insert into arqregoco_img (idregoco, descricao, imagem, status, sincronizarapp) "
    "values ($1, $2, $3, $4, $5)";
constexpr const char kUpdateIdrefUsado[] = "update arqregoco set idref = 0 where id = $1";

// Stores the first photo of the upload with the occurrence its `idregoco` names: the device's own number of
// a registered occurrence, or else the server's number. A device number serves one photo: it is cleared
// once the photo is stored, so a later photo naming it is taken as a server number. `pOcoSinc` is sent by
// the app but not used.
std::string TOcorrenciaService::RegistrarOcorrenciaImagens(UploadText pOcorrenciaImagens,
                                                           const std::string& /*pOcoSinc*/) {
  const Upload imagens{.text = pOcorrenciaImagens, .load = LoadUpload::kBeforeBegin};
  return GuardedWrite(kErro, imagens, [](Connection& connection, const LoadedRows& rows) {
    const int32_t number = rows.AsInteger(0, "idregoco");
    std::optional<int32_t> id;
    // 0 marks a device number already used, so 0 or less is only ever a server number.
    if (number > 0) {
      id = FirstId(connection.Query(kSelectOcorrenciaPorIdrefLivre, Params().Integer(number)));
      if (!id) id = FirstId(connection.Query(kSelectOcorrenciaPorIdrefAguardando, Params().Integer(number)));
    }
    if (!id) id = FirstId(connection.Query(kSelectOcorrenciaPorId, Params().Integer(number)));
    // A photo that names no occurrence is refused, so that the app keeps it and can send it again.
    if (!id) return std::string(kErro);

    std::string converted;
    connection.Execute(kInsertOcorrenciaImagem, Params()
                                                    .Integer(*id)
                                                    .Text(rows.AsText(0, "descricao"))
                                                    .LongText(TextInPlace(rows, 0, "imagem", converted))
                                                    .Text(rows.AsText(0, "status"))
                                                    .Text(kSincronizarApp));
    connection.Execute(kUpdateIdrefUsado, Params().Integer(*id));
    return std::string(kSucesso);
  });
}

constexpr const char kUpdateOcorrenciaImagem[] =
    "update arqregoco_img set idregoco = $1, descricao = $2, imagem = $3, status = $4, sincronizarapp = $5 "
    "where id = $6";

// Rewrites the photo the upload names by its server number (`idsinc`). The occurrence number is stored as
// sent, not resolved. A number that names no photo changes nothing and is no error.
std::string TOcorrenciaService::EditarOcorrenciaImagens(UploadText pRegistroOcorrenciaImagens) {
  const Upload imagens{.text = pRegistroOcorrenciaImagens, .load = LoadUpload::kAfterBegin};
  return GuardedWrite(kErro, imagens, [](Connection& connection, const LoadedRows& rows) {
    std::string converted;
    connection.Execute(kUpdateOcorrenciaImagem, Params()
                                                    .Integer(rows.AsInteger(0, "idregoco"))
                                                    .Text(rows.AsText(0, "descricao"))
                                                    .LongText(TextInPlace(rows, 0, "imagem", converted))
                                                    .Text(EditedStatus(rows.AsText(0, "status")))
                                                    .Text(kSincronizarApp)
                                                    .Integer(rows.AsInteger(0, "idsinc")));
    return std::string(kSucesso);
  });
}

}  // namespace korvanta
