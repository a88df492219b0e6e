// The reference lists the mobile app downloads, through the real server against the real database.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/HttpClient.h"
#include "support/PgCluster.h"
#include "support/ServedDatabase.h"
#include "support/ServerProcess.h"

namespace korvanta::test {
namespace {

// What a list without rows answers: the default page, not an empty array.
constexpr char kDefaultPage[] = "<HTML><BODY><B>200 OK</B></BODY></HTML>";

rapidjson::Document ParseArray(const std::string& body) {
  rapidjson::Document document;
  document.Parse(body.c_str(), body.size());
  if (document.HasParseError() || !document.IsArray()) ADD_FAILURE() << "not a JSON array: " << body;
  return document;
}

// One member of every object, as text ("null" for null), object by object.
std::vector<std::string> Column(const std::string& body, const char* name) {
  std::vector<std::string> values;
  const rapidjson::Document document = ParseArray(body);
  if (!document.IsArray()) return values;
  for (const rapidjson::Value& object : document.GetArray()) {
    const rapidjson::Value& value = object[name];
    if (value.IsNull()) {
      values.emplace_back("null");
    } else if (value.IsString()) {
      values.emplace_back(value.GetString());
    } else if (value.IsInt()) {
      values.push_back(std::to_string(value.GetInt()));
    } else {
      values.push_back(std::to_string(value.GetDouble()));
    }
  }
  return values;
}

class GeralTest : public ServedDatabaseTest {
 protected:
  static HttpResponse Get(std::string_view path, const HeaderList& headers = {}) {
    return test::Get(server_->Port(), path, headers);
  }
  // A list answer: status 200 and the JSON content type.
  static std::string List(std::string_view path) {
    const HttpResponse answer = Get(path);
    EXPECT_EQ(answer.status, 200) << path << "\n" << answer.raw;
    EXPECT_EQ(answer.Header("Content-Type"), "application/json; charset=UTF-8") << path;
    return answer.body;
  }
};

const char* const kEveryRoute[] = {
    "/v1/fazenda",           "/v1/centrocusto", "/v1/cicloproducao", "/v1/lote",     "/v1/lotesciclo",
    "/v1/safra/0",           "/v1/safra/2022",  "/v1/mercadoria",    "/v1/deposito", "/v1/estoquedeposito/0",
    "/v1/estoquedeposito/3", "/v1/funcionario", "/v1/tipoocorrencia"};

TEST_F(GeralTest, EmptyTablesGiveTheDefaultPage) {
  for (const char* route : kEveryRoute) {
    SCOPED_TRACE(route);
    const HttpResponse answer = Get(route);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, kDefaultPage);
    EXPECT_EQ(answer.Header("Content-Type"), "text/html; charset=utf-8");
  }
}

// ---------------------------------------------------------------------------------------------------------
// The fixed lists: every row of the table, members named and ordered as the columns, values as stored.

struct ListCase {
  const char* name;
  const char* route;
  const char* table;
  std::vector<std::string> members;
  // One object of the sample data, exactly as it must appear in the body.
  std::string sample_object;
};

class ListTest : public GeralTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ListTest, GivesEveryRowWithItsMembersInOrder) {
  db.LoadSample(kPasswordOffset);
  const ListCase& c = GetParam();
  const std::string body = List(c.route);
  const rapidjson::Document document = ParseArray(body);
  ASSERT_TRUE(document.IsArray());
  EXPECT_EQ(std::to_string(document.Size()), db.Scalar(std::string("select count(*) from ") + c.table));
  for (const rapidjson::Value& object : document.GetArray()) {
    std::vector<std::string> members;
    for (const auto& member : object.GetObject())
      members.emplace_back(member.name.GetString());
    EXPECT_EQ(members, c.members);
  }
  EXPECT_NE(body.find(c.sample_object), std::string::npos) << body;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListTest,
    ::testing::Values(
        ListCase{
            "Fazendas",
            "/v1/fazenda",
            "compeso_fazendas",
            {"numcompeso", "nomfazenda", "qualpesoliquido", "codremarm", "codremlav"},
            R"({"numcompeso":3,"nomfazenda":"S\u00EDtio Santa Luzia","qualpesoliquido":"L","codremarm":30,)"
            R"("codremlav":null})"},
        ListCase{"CentrosDeCusto",
                 "/v1/centrocusto",
                 "arqcencus",
                 {"codcentro", "nomcentro", "codclacencus", "pedircodciclo", "coddep", "cpfdevresponsavel",
                  "nomdevresponsavel", "id_propriedade"},
                 R"({"codcentro":201,"nomcentro":"Manuten\u00E7\u00E3o de M\u00E1quinas","codclacencus":2,)"
                 R"("pedircodciclo":"N","coddep":2,"cpfdevresponsavel":null,"nomdevresponsavel":null,)"
                 R"("id_propriedade":2})"},
        // Dates are DD/MM/YYYY texts made by the database; a missing date is null.
        ListCase{
            "CiclosDeProducao",
            "/v1/cicloproducao",
            "arqcicloprod",
            {"codciclo", "desciclo", "codproid", "datini", "datfin", "valcustokilo", "qtdproducao",
             "qtdkiloporsaco", "tamanhoareaplantio"},
            R"({"codciclo":4,"desciclo":"Feij\u00E3o Irrigado 2022","codproid":1004,"datini":"02\/05\/2022",)"
            R"("datfin":null,"valcustokilo":null,"qtdproducao":null,"qtdkiloporsaco":60,)"
            R"("tamanhoareaplantio":35.25})"},
        ListCase{
            "Lotes",
            "/v1/lote",
            "arqlotes",
            {"codlot", "nomlot", "qtdarealote", "codnome", "numcompeso"},
            R"({"codlot":4,"nomlot":"Gleba A\u00E7ude Novo","qtdarealote":125,"codnome":"G01","numcompeso":2})"},
        ListCase{
            "LotesDoCiclo",
            "/v1/lotesciclo",
            "arqlotesciclo",
            {"codciclo", "codlot", "qtdlote", "codvar", "numcompeso", "codnome", "tamanhocolhido", "nomlot"},
            R"({"codciclo":1,"codlot":3,"qtdlote":60,"codvar":11,"numcompeso":1,"codnome":"T03",)"
            R"("tamanhocolhido":null,"nomlot":"Talh\u00E3o Lagoa Seca"})"},
        ListCase{"Safras",
                 "/v1/safra/0",
                 "compeso_arqsafras",
                 {"numcompeso", "descricao", "codproint", "codrem", "datini", "datfin", "idregsafra",
                  "codciclo", "id"},
                 R"({"numcompeso":1,"descricao":"Safra Caf\u00E9 2021\/2022","codproint":1001,"codrem":10,)"
                 R"("datini":"20\/12\/2021","datfin":"15\/07\/2022","idregsafra":501,"codciclo":1,"id":1})"},
        ListCase{
            "Mercadorias",
            "/v1/mercadoria",
            "arqest",
            {"codclasselan", "codproid", "nompro", "unipro", "codgru", "nomgru", "codsub", "dessub", "nommar",
             "codgrubens", "nomgrubens", "placa", "codpatrimonio", "numfab", "tipitem"},
            R"({"codclasselan":7,"codproid":7005,"nompro":"Caminhonete Hilux 4x4","unipro":"UN","codgru":7,)"
            R"("nomgru":"Imobilizado","codsub":62,"dessub":"Ve\u00EDculos","nommar":"Toyota","codgrubens":4,)"
            R"("nomgrubens":"Ve\u00EDculos","placa":"PXB-7C45","codpatrimonio":"PAT-0005",)"
            R"("numfab":"9BRHL3CD5K","tipitem":"B"})"},
        ListCase{"Depositos",
                 "/v1/deposito",
                 "arqdep",
                 {"coddep", "nomdep", "numcompeso"},
                 R"({"coddep":3,"nomdep":"Galp\u00E3o de Defensivos","numcompeso":1})"},
        ListCase{"Funcionarios",
                 "/v1/funcionario",
                 "arqfun",
                 {"id", "codfun", "nomfun", "apelido", "situacao"},
                 R"({"id":3,"codfun":"003","nomfun":"Lu\u00EDza Fagundes","apelido":null,"situacao":"A"})"},
        ListCase{"TiposDeOcorrencia",
                 "/v1/tipoocorrencia",
                 "arqtipoco",
                 {"id", "descricao"},
                 R"({"id":4,"descricao":"Defici\u00EAncia nutricional"})"}),
    [](const ::testing::TestParamInfo<ListCase>& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------------------------------------
// Harvests by year

TEST_F(GeralTest, HarvestsOfAYearHaveBothDatesInItLatestStartFirst) {
  // Sample harvests: 1 from 20/12/2021 to 15/07/2022, 2 from 05/01/2022 to 30/04/2022, 3 from 10/03/2021 to
  // 20/08/2021, 4 from 01/06/2022 to 10/09/2022, 5 from 15/08/2022 without an end date.
  db.LoadSample(kPasswordOffset);
  struct {
    const char* route;
    std::vector<std::string> ids;
  } const cases[] = {
      {"/v1/safra/2022", {"4", "2"}},
      {"/v1/safra/2021", {"3"}},
      {"/v1/safra/0", {"5", "4", "2", "1", "3"}},
      {"/v1/safra/-3", {"5", "4", "2", "1", "3"}},
      {"/v1/safra/abc", {"5", "4", "2", "1", "3"}},
      {"/v1/safra/2022abc", {"5", "4", "2", "1", "3"}},
      {"/v1/safra/2022'%20or%20'1'='1", {"5", "4", "2", "1", "3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    EXPECT_EQ(Column(List(c.route), "id"), c.ids);
  }
  EXPECT_EQ(Column(List("/v1/safra/0"), "datini"),
            (std::vector<std::string>{"15/08/2022", "01/06/2022", "05/01/2022", "20/12/2021", "10/03/2021"}));
  EXPECT_EQ(Get("/v1/safra/2023").body, kDefaultPage);
}

// ---------------------------------------------------------------------------------------------------------
// Stock per warehouse

class EstoqueTest : public GeralTest {
 protected:
  void SetUp() override {
    GeralTest::SetUp();
    // Product codes run against the alphabet of their names, so ordering by code would show.
    db.Execute(
        "insert into arqest (codproid, nompro, unipro) values "
        "(10, 'Zinco Quelatado', 'KG'), (20, 'Adubo Foliar', 'LT'), (30, 'Milho', 'SC'), (40, 'Boro', 'KG')");
    // Warehouse 1: 10 sums to 3.5, 20 to 2, 40 only has movements without a quantity. Warehouse 2: 10 and
    // 30, and a product that the goods table does not hold. Warehouse 3: only that unknown product.
    db.Execute(
        "insert into arqmovdep (coddep, codproid, qtdmov) values "
        "(1, 10, 5), (1, 10, -1.5), (1, 20, 2), (1, 40, null), (1, 40, null), "
        "(2, 10, 7), (2, 30, 12.25), (2, 99, 100), (3, 99, 8)");
  }
};

TEST_F(EstoqueTest, OneWarehouseByProductName) {
  EXPECT_EQ(List("/v1/estoquedeposito/1"),
            R"([{"coddep":1,"codproid":20,"nompro":"Adubo Foliar","unipro":"LT","estoque":2},)"
            R"({"coddep":1,"codproid":40,"nompro":"Boro","unipro":"KG","estoque":0},)"
            R"({"coddep":1,"codproid":10,"nompro":"Zinco Quelatado","unipro":"KG","estoque":3.5}])");
  EXPECT_EQ(List("/v1/estoquedeposito/2"),
            R"([{"coddep":2,"codproid":30,"nompro":"Milho","unipro":"SC","estoque":12.25},)"
            R"({"coddep":2,"codproid":10,"nompro":"Zinco Quelatado","unipro":"KG","estoque":7}])");
  // Movements of unknown products make no row.
  EXPECT_EQ(Get("/v1/estoquedeposito/3").body, kDefaultPage);
  EXPECT_EQ(Get("/v1/estoquedeposito/4").body, kDefaultPage);
}

TEST_F(EstoqueTest, EveryWarehouseWhenTheCodeIsZeroOrLessOrNotANumber) {
  for (const char* route : {"/v1/estoquedeposito/0", "/v1/estoquedeposito/-1", "/v1/estoquedeposito/x",
                            "/v1/estoquedeposito/1;select%201"}) {
    SCOPED_TRACE(route);
    const std::string body = List(route);
    EXPECT_EQ(Column(body, "nompro"), (std::vector<std::string>{"Adubo Foliar", "Boro", "Milho",
                                                                "Zinco Quelatado", "Zinco Quelatado"}));
    // One row per warehouse and product; the two rows of equal names come in either order.
    std::vector<std::string> rows;
    const auto coddep = Column(body, "coddep"), codproid = Column(body, "codproid");
    for (std::size_t i = 0; i < coddep.size(); ++i)
      rows.push_back(coddep[i] + "/" + codproid[i]);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::string>{"1/10", "1/20", "1/40", "2/10", "2/30"}));
    EXPECT_NE(body.find(R"({"coddep":2,"codproid":10,"nompro":"Zinco Quelatado","unipro":"KG","estoque":7})"),
              std::string::npos);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Compression of a list answer around the 1024-byte threshold

// The JSON text of arqtipoco rows with these descriptions (plain letters), ids from 1.
std::string TiposJson(const std::vector<std::string>& descriptions) {
  std::string json = "[";
  for (std::size_t i = 0; i < descriptions.size(); ++i) {
    if (i > 0) json += ",";
    json += R"({"id":)" + std::to_string(i + 1) + R"(,"descricao":")" + descriptions[i] + R"("})";
  }
  return json + "]";
}

// Descriptions of at most 60 letters whose list is exactly `size` bytes long.
std::vector<std::string> TiposOfSize(std::size_t size) {
  std::vector<std::string> descriptions;
  while (true) {
    descriptions.emplace_back();
    if (TiposJson(descriptions).size() > size) {
      descriptions.pop_back();
      break;
    }
  }
  for (std::size_t i = 0; i < descriptions.size() && TiposJson(descriptions).size() < size; ++i)
    while (descriptions[i].size() < 60 && TiposJson(descriptions).size() < size)
      descriptions[i] += static_cast<char>('a' + (descriptions[i].size() + i) % 26);
  return descriptions;
}

TEST_F(GeralTest, ListsOverTheThresholdAreCompressed) {
  struct {
    std::size_t size;
    bool compressed;
  } const cases[] = {{1023, false}, {1024, false}, {1025, true}, {1500, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    db.ResetTables();
    const std::vector<std::string> descriptions = TiposOfSize(c.size);
    std::string array = "{";
    for (const std::string& description : descriptions)
      array += (array.size() > 1 ? ",\"" : "\"") + description + "\"";
    db.Execute(
        "insert into arqtipoco (id, descricao) select i, d from unnest($1::text[]) with ordinality as t(d, "
        "i)",
        {array + "}"});
    const std::string expected = TiposJson(descriptions);
    ASSERT_EQ(expected.size(), c.size);

    const HttpResponse plain = Get("/v1/tipoocorrencia");
    EXPECT_EQ(plain.body, expected);
    EXPECT_FALSE(plain.Header("Content-Encoding"));

    struct {
      const char* accept;
      const char* encoding;
    } const encodings[] = {{"gzip", "gzip"}, {"deflate", "deflate"}, {"gzip, deflate", "deflate"}};
    for (const auto& e : encodings) {
      SCOPED_TRACE(e.accept);
      const HttpResponse answer = Get("/v1/tipoocorrencia", {{"Accept-Encoding", e.accept}});
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.Header("Content-Type"), "application/json; charset=UTF-8");
      EXPECT_EQ(answer.Header("Content-Length"), std::to_string(answer.body.size()));
      if (!c.compressed) {
        EXPECT_FALSE(answer.Header("Content-Encoding"));
        EXPECT_EQ(answer.body, expected);
      } else if (std::string(e.encoding) == "gzip") {
        EXPECT_EQ(answer.Header("Content-Encoding"), "gzip");
        EXPECT_EQ(Gunzip(answer.body), expected);
      } else {
        EXPECT_EQ(answer.Header("Content-Encoding"), "deflate");
        EXPECT_EQ(Inflate(answer.body), expected);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// The database stopped: every route answers with the failure page, and works again once it is back.

TEST_F(GeralTest, DatabaseStoppedGivesTheFailurePageOnEveryRoute) {
  db.LoadSample(kPasswordOffset);
  struct Restart {
    PgCluster& cluster;
    ~Restart() {
      if (!cluster.Running()) cluster.Start();
    }
  } restart{db};
  db.Stop();
  for (const char* route : kEveryRoute) {
    SCOPED_TRACE(route);
    const HttpResponse answer = Get(route, {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(answer.status, 500);
    EXPECT_NE(answer.body.find("Error 500: Internal Server Error"), std::string::npos) << answer.body;
    EXPECT_FALSE(answer.Header("Content-Encoding"));
  }
  db.Start();
  EXPECT_EQ(Column(List("/v1/deposito"), "coddep"), (std::vector<std::string>{"1", "2", "3"}));
}

}  // namespace
}  // namespace korvanta::test
