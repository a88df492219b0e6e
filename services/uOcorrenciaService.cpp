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

// The members of an occurrence that the batch's insert and the batch edit both store, in the order both
// statements name their columns (idtipoco to imei), bound into `values` (a statement's parameters or the
// data of a COPY).
template <typename Values>
Values& DescricaoDaOcorrencia(Values& values, const LoadedRows& rows, size_t row) {
  return values.Integer(rows.AsInteger(row, "idtipoco"))
      .Text(rows.AsText(row, "tipoco"))
      .Timestamp(rows.AsDateTime(row, "datoco"))
      .Text(rows.AsText(row, "codnome"))
      .Integer(rows.AsInteger(row, "codlot"))
      .Text(rows.AsText(row, "nomlot"))
      .Integer(rows.AsInteger(row, "codciclo"))
      .Text(rows.AsText(row, "obs"))
      .Integer(rows.AsInteger(row, "codusu"))
      .Text(rows.AsText(row, "imei"));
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

// One statement for the whole batch, however many rows it holds: the rows go as the data of a COPY.
constexpr const char kCopyOcorrencias[] =
    "copy arqregoco (idtipoco, tipoco, datoco, codnome, codlot, nomlot, codciclo, obs, codusu, imei, lat, "
    "lng, "
    "numcompeso, status, sincronizarapp) from stdin";

namespace {

// Every occurrence of the upload bound, row by row, into the batch's data. A member missing from the upload
// or a value that does not convert is an error here, before anything has run.
CopyRows LinhasDoLote(const LoadedRows& rows) {
  // The rows written for the database take less than their JSON text, which has the members' names.
  CopyRows lote(rows.TextSize());
  for (size_t row = 0; row < rows.RowCount(); ++row) {
    DescricaoDaOcorrencia(lote, rows, row)
        .Float(rows.AsFloat(row, "lat"))
        .Float(rows.AsFloat(row, "lng"))
        .Integer(rows.AsInteger(row, "numcompeso"))
        .Text(rows.AsText(row, "status"))
        .Text(kSincronizarApp)
        .EndRow();
  }
  return lote;
}

}  // namespace

// Stores every occurrence of the upload, all or none. The upload's own `id` is not kept. An empty upload
// stores nothing and answers "ERRO".
std::string TOcorrenciaService::EnviarDadosOcorrencias(UploadText pOcorrencias) {
  const Upload ocorrencias{
      .text = pOcorrencias, .load = LoadUpload::kAfterBegin, .empty = EmptyUpload::kFailureText};
  return GuardedWrite(kErroSincronizacao, ocorrencias, LinhasDoLote,
                      [](Connection& connection, const CopyRows& lote) {
                        connection.Copy(kCopyOcorrencias, lote);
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
      Params params;
      connection.Execute(kUpdateOcorrencia, DescricaoDaOcorrencia(params, rows, row)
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
// The photo goes as the data of a COPY: its text then goes from the request's body to the database in
// pieces, never copied whole.
constexpr const char kCopyOcorrenciaImagem[] =
    "copy arqregoco_img (idregoco, descricao, imagem, status, sincronizarapp) from stdin";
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
    connection.Copy(kCopyOcorrenciaImagem, CopyRows()
                                               .Integer(*id)
                                               .Text(rows.AsText(0, "descricao"))
                                               .LongText(TextInPlace(rows, 0, "imagem", converted))
                                               .Text(rows.AsText(0, "status"))
                                               .Text(kSincronizarApp)
                                               .EndRow());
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
