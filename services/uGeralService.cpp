#include "services/uGeralService.h"

#include "db/Database.h"
#include "db/Export.h"
#include "services/Listas.h"

namespace korvanta {

// Every reference list is exported with the default options: column names as keys unchanged, nulls as
// JSON null.

constexpr const char kSelectFazendas[] =
    "select numcompeso,nomfazenda,qualpesoliquido,codremarm,codremlav from compeso_fazendas";

std::optional<JsonArray> TGeralService::GetFazendas() {
  return QueryJSONArray(kSelectFazendas);
}

constexpr const char kSelectCentroCusto[] =
    "select codcentro, nomcentro, codclacencus, pedircodciclo, coddep, cpfdevresponsavel,nomdevresponsavel, "
    "id_propriedade from arqcencus";

std::optional<JsonArray> TGeralService::GetCentroCusto() {
  return QueryJSONArray(kSelectCentroCusto);
}

constexpr const char kSelectCicloProd[] =
    "select codciclo, desciclo, codproid, to_char(datini, 'DD/MM/YYYY') as datini, to_char(datfin, "
    "'DD/MM/YYYY') as datfin, valcustokilo, qtdproducao,qtdkiloporsaco, tamanhoareaplantio from arqcicloprod";

std::optional<JsonArray> TGeralService::GetCicloProd() {
  return QueryJSONArray(kSelectCicloProd);
}

constexpr const char kSelectLotes[] = "select codlot, nomlot, qtdarealote, codnome, numcompeso from arqlotes";

std::optional<JsonArray> TGeralService::GetLotes() {
  return QueryJSONArray(kSelectLotes);
}

constexpr const char kSelectLotesCiclo[] =
    "select codciclo, codlot, qtdlote, codvar, numcompeso, codnome, tamanhocolhido, nomlot from "
    "arqlotesciclo";

std::optional<JsonArray> TGeralService::GetLotesCiclo() {
  return QueryJSONArray(kSelectLotesCiclo);
}

// Harvests, the latest start first. The start and end dates go out as DD/MM/YYYY texts made by the
// database; the ordering names the table's column, since the bare name would be the text alias.
constexpr const char kSelectSafras[] =
    "select S.numcompeso, S.descricao, S.codproint, S.codrem, to_char(S.datini, 'DD/MM/YYYY') as datini, "
    "to_char(S.datfin, 'DD/MM/YYYY') as datfin, S.idregsafra, S.codciclo, S.id from compeso_arqsafras S "
    "order by S.datini desc";

// The harvests of one year: both dates in that year, so a harvest across the turn of the year is never
// one year's.
constexpr const char kSelectSafrasDoAno[] =
    "select S.numcompeso, S.descricao, S.codproint, S.codrem, to_char(S.datini, 'DD/MM/YYYY') as datini, "
    "to_char(S.datfin, 'DD/MM/YYYY') as datfin, S.idregsafra, S.codciclo, S.id from compeso_arqsafras S "
    "where extract(year from S.datini) = $1 and extract(year from S.datfin) = $1 "
    "order by S.datini desc";

std::optional<JsonArray> TGeralService::GetSafras(int32_t pAno) {
  return ListaPorCodigo(pAno, kSelectSafras, kSelectSafrasDoAno);
}

constexpr const char kSelectMercadorias[] =
    "select "
    "codclasselan,codproid,nompro,unipro,codgru,nomgru,codsub,dessub,nommar,codgrubens,nomgrubens,placa,"
    "codpatrimonio,numfab,tipitem from arqest";

std::optional<JsonArray> TGeralService::GetMercadorias() {
  return QueryJSONArray(kSelectMercadorias);
}

constexpr const char kSelectDepositos[] = "select coddep,nomdep,numcompeso from arqdep";

std::optional<JsonArray> TGeralService::GetDepositos() {
  return QueryJSONArray(kSelectDepositos);
}

// Stock per warehouse and product: the movements of known products summed, a null sum counting as 0.
constexpr const char kSelectEstoque[] =
    "select A.coddep, A.codproid, E.nompro, E.unipro, coalesce(sum(A.qtdmov), 0)::double precision as "
    "estoque "
    "from arqmovdep A join arqest E on A.codproid = E.codproid "
    "group by A.coddep, A.codproid, E.nompro, E.unipro order by E.nompro";

constexpr const char kSelectEstoqueDoDeposito[] =
    "select A.coddep, A.codproid, E.nompro, E.unipro, coalesce(sum(A.qtdmov), 0)::double precision as "
    "estoque "
    "from arqmovdep A join arqest E on A.codproid = E.codproid where A.coddep = $1 "
    "group by A.coddep, A.codproid, E.nompro, E.unipro order by E.nompro";

std::optional<JsonArray> TGeralService::ConsultarEstoqueDeposito(int32_t pCodDep) {
  return ListaPorCodigo(pCodDep, kSelectEstoque, kSelectEstoqueDoDeposito);
}

constexpr const char kSelectFuncionarios[] = "select id,codfun,nomfun,apelido,situacao from arqfun";

std::optional<JsonArray> TGeralService::GetFuncionarios() {
  return QueryJSONArray(kSelectFuncionarios);
}

constexpr const char kSelectTipoOcorrencia[] = "select id, descricao from arqtipoco";

std::optional<JsonArray> TGeralService::GetTipoOcorrencia() {
  return QueryJSONArray(kSelectTipoOcorrencia);
}

}  // namespace korvanta
