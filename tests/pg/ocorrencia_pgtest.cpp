// Occurrence records through the real server: the listing per production cycle, the registration of one
// occurrence, and the synchronisation route's batch insert and batch edit. Every case checks the answer and
// the rows left in arqregoco.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/Json.h"
#include "support/HttpClient.h"
#include "support/PgCluster.h"
#include "support/ServedDatabase.h"
#include "support/ServerProcess.h"

namespace korvanta::test {
namespace {

// The registration route answers with a JSON object, while the synchronisation route is expected
// to answer the bare words SUCESSO and ERRO. Tests compare the whole body, so one form does not
// pass for the other.
constexpr char kSucesso[] = "{\"mensagem\":\"SUCESSO\"}";
constexpr char kErro[] = "{\"mensagem\":\"ERRO\"}";
// Expected with status 200 in two places: a listing that matches no occurrence, and a
// synchronisation whose action is neither INSERT nor EDIT.
constexpr char kDefaultPage[] = "<HTML><BODY><B>200 OK</B></BODY></HTML>";

// Member values as JSON text; nullopt leaves the member out.
using Changes = std::map<std::string, std::optional<std::string>>;

// One occurrence as the app uploads it, with `changes` applied; members not in the usual list are added
// at the end.
std::string Occurrence(const Changes& changes = {}) {
  const std::vector<std::pair<std::string, std::string>> usual = {
      {"id", "57"},
      {"idtipoco", "1"},
      {"tipoco", "\"Praga\""},
      {"datoco", "\"14/03/2022 09:30:00\""},
      {"codnome", "\"T01\""},
      {"codlot", "4"},
      {"nomlot", "\"Talh\\u00e3o Cachoeira\""},
      {"codciclo", "1"},
      {"obs", "\"Bicho-mineiro nas folhas\""},
      {"codusu", "3"},
      {"imei", "\"356938035643809\""},
      {"lat", "-21.1767"},
      {"lng", "-47.8208"},
      {"numcompeso", "2"},
      {"status", "\"A\""},
  };
  std::string object = "{";
  // A size of 1 means that only the opening brace is there, so the first member gets no comma
  // before it. This holds even when the first usual member, id, is left out.
  auto add = [&](const std::string& name, const std::string& value) {
    if (object.size() > 1) object += ',';
    object += "\"" + name + "\":" + value;
  };
  // A member has three outcomes: no change keeps the usual value, a change with text replaces it,
  // and a change of nullopt drops it. So {"obs", nullopt} sends no obs at all, while {"obs",
  // "null"} sends obs as a JSON null; the tests rely on that difference.
  for (const auto& [name, value] : usual) {
    const auto change = changes.find(name);
    if (change == changes.end()) {
      add(name, value);
    } else if (change->second) {
      add(name, *change->second);
    }
  }
  // Second pass, for members such as idsinc that the usual list lacks. They follow in the map's
  // alphabetical order, and a nullopt for an unknown name adds nothing.
  for (const auto& [name, value] : changes) {
    const bool usual_member =
        std::any_of(usual.begin(), usual.end(), [&](const auto& u) { return u.first == name; });
    if (!usual_member && value) add(name, *value);
  }
  return object + "}";
}

// Joins texts that are already JSON, without checking them. An empty vector gives "[]".
std::string Array(const std::vector<std::string>& objects) {
  std::string array = "[";
  for (const std::string& object : objects) {
    if (array.size() > 1) array += ',';
    array += object;
  }
  return array + "]";
}

// Every stored column of every occurrence, in id order, as PostgreSQL writes them.
constexpr char kSelectOcorrencias[] =
    "select id, idtipoco, tipoco, to_char(datoco, 'DD/MM/YYYY HH24:MI:SS'), codnome, codlot, nomlot, "
    "codciclo, obs, codusu, imei, lat, lng, numcompeso, status, idref, sincronizarapp from arqregoco "
    "order by id";

// The occurrence of Occurrence() as stored, with its server id and device number.
PgCluster::Row Stored(const std::string& id, const std::optional<std::string>& idref) {
  // The order must match the column list of kSelectOcorrencias, because rows are compared position
  // by position and some tests patch them by index: 11 is lat, 12 lng, 14 status. A nullopt idref
  // stands for SQL null. The last value, sincronizarapp, is "S", which tests expect after an
  // insert and after an edit alike.
  return {id,
          "1",
          "Praga",
          "14/03/2022 09:30:00",
          "T01",
          "4",
          "Talhão Cachoeira",
          "1",
          "Bicho-mineiro nas folhas",
          "3",
          "356938035643809",
          "-21.1767",
          "-47.8208",
          "2",
          "A",
          idref,
          "S"};
}

// Reads and fills arqregoco directly through db, so the state before a request and the rows after
// it are checked without going through the routes under test.
class OcorrenciaTest : public ServedDatabaseTest {
 protected:
  // `columns` of every occurrence in id order, blank-separated, the occurrences separated by "; ".
  std::string Summary(const std::string& columns) {
    // string_agg over no rows gives null, which coalesce turns into an empty text, so "" means an
    // empty table. concat_ws skips null columns together with their separator; callers wrap a
    // column in quote_nullable where null and empty text must be told apart, since that prints
    // NULL for the one and '' for the other.
    const std::string sql =
        "select coalesce(string_agg(concat_ws(' ', " + columns + "), '; ' order by id), '') from arqregoco";
    return db.Scalar(sql).value_or("");
  }

  // Two occurrences already on the server: 1 registered from device number 57, 2 cancelled and from a batch.
  void InsertTwo() {
    // The ids are fixed because the edit tests address these rows by number. The other values
    // differ from those of Occurrence(), and sincronizarapp starts as 'N', so a row rewritten by
    // an edit shows it.
    db.Execute(
        "insert into arqregoco (id, idtipoco, tipoco, datoco, codnome, codlot, nomlot, codciclo, obs, "
        "codusu, imei, lat, lng, numcompeso, status, idref, sincronizarapp) overriding system value values "
        "(1, 2, 'Doença', '2022-03-15 16:05:00', 'T02', 2, 'Talhão Mangueira', 1, 'Ferrugem', 3, 'imei-a', "
        "-21.1801, -47.8155, 1, 'A', 57, 'N'), "
        "(2, 3, 'Planta daninha', '2022-01-20 07:45:00', 'G01', 4, 'Gleba', 2, 'Buva', 3, 'imei-b', "
        "-22.4012, -48.9931, 2, 'C', null, 'N')");
    // Inserting explicit ids does not advance the sequence. Setting it to 2 makes the next
    // generated id 3; otherwise an insert by the server could collide with these rows.
    db.Execute("select setval(pg_get_serial_sequence('arqregoco', 'id'), 2)");
  }
};

// ---------------------------------------------------------------------------------------------------------
// Listing

TEST_F(OcorrenciaTest, ListingWritesNamesInLowerCaseAndNullsAsEmptyText) {
  // Null obs and null idref cover a text and a number column, and the datoco with 120 milliseconds
  // shows whether fractions survive the listing.
  db.Execute(
      "insert into arqregoco (id, idtipoco, tipoco, datoco, codnome, codlot, nomlot, codciclo, obs, codusu, "
      "imei, lat, lng, numcompeso, status, idref, sincronizarapp) overriding system value values "
      "(7, 5, 'Geada', '2021-07-20 06:10:05.120', 'T03', 3, 'Talhão Lagoa Seca', 1, null, 1, '3569', "
      "-21.1723, -47.8302, 1, 'A', null, 'S')");
  const HttpResponse answer = Get(Port(), "/v1/regocorrencias/1");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.Header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(
      answer.body,
      "[{\"id\":7,\"idtipoco\":5,\"tipoco\":\"Geada\",\"datoco\":\"2021-07-20T06:10:05.120Z\","
      "\"codnome\":\"T03\",\"codlot\":3,\"nomlot\":\"Talh\\u00E3o Lagoa Seca\",\"codciclo\":1,\"obs\":\"\","
      "\"codusu\":1,\"imei\":\"3569\",\"lat\":-21.1723,\"lng\":-47.8302,\"numcompeso\":1,\"status\":\"A\","
      "\"idref\":\"\"}]");
}

TEST_F(OcorrenciaTest, ListingFiltersByCycleOnlyForAPositiveNumber) {
  // The row with a null codciclo tells "no filter" from a filter on some cycle: it can appear only
  // when no comparison with codciclo is made.
  db.Execute("insert into arqregoco (codciclo, obs) values (1, 'a'), (2, 'b'), (1, 'c'), (null, 'd')");
  // The obs of the occurrences listed, in any order (none is imposed); none at all: the no-array answer.
  struct Case {
    const char* path;
    // A multiset ignores order but still counts duplicates, so a row listed twice would fail the
    // case.
    std::multiset<std::string> obs;
  };
  const std::multiset<std::string> every = {"a", "b", "c", "d"};
  const Case cases[] = {
      {"/v1/regocorrencias/1", {"a", "c"}}, {"/v1/regocorrencias/2", {"b"}},
      {"/v1/regocorrencias/3", {}},         {"/v1/regocorrencias/0", every},
      {"/v1/regocorrencias/-4", every},     {"/v1/regocorrencias/abc", every},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const HttpResponse answer = Get(Port(), c.path);
    EXPECT_EQ(answer.status, 200);
    // With no match the body is the default page, not "[]", so it must not reach the JSON parser
    // below.
    if (c.obs.empty()) {
      EXPECT_EQ(answer.body, kDefaultPage);
      continue;
    }
    rapidjson::Document listing;
    // ASSERT rather than EXPECT, because walking the array of a document that failed to parse is
    // not valid.
    ASSERT_FALSE(listing.Parse(answer.body.c_str()).HasParseError()) << answer.body;
    std::multiset<std::string> listed;
    for (const auto& row : listing.GetArray())
      listed.insert(row["obs"].GetString());
    EXPECT_EQ(listed, c.obs);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Registration

TEST_F(OcorrenciaTest, RegistrationStoresTheOccurrenceWithItsDeviceNumber) {
  const HttpResponse answer =
      Post(Port(), "/v1/ocorrencia/registrar", StringMembersBody({{"ocorrencia", Occurrence()}}));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(answer.body, kSucesso);
  // The id sent, 57, ends up in idref, while the row's own id, 1, comes from the server.
  EXPECT_EQ(db.Query(kSelectOcorrencias), PgCluster::Rows{Stored("1", "57")});
}

TEST_F(OcorrenciaTest, RegistrationCases) {
  struct Case {
    const char* name;
    std::optional<std::string> ocorrencia;  // nullopt: the member is left out
    int status;
    std::string answer;
    // idref, idtipoco, codlot, lat, datoco, obs of the stored rows
    std::string stored;
  };
  // Starts with the id sent, 57, stored as idref. The quotes around the last part come from
  // quote_nullable.
  const std::string one = "57 1 4 -21.1767 14/03/2022 09:30:00 'Bicho-mineiro nas folhas'";
  // Conversion or database errors in a well-formed object give status 200 with the ERRO object; an
  // upload that cannot be read as objects gives 500. Half to even means 2.5 becomes 2, 3.5 becomes
  // 4 and 56.5 becomes 56, where rounding halves up would give 3, 4 and 57. A number in a text
  // member is written in regional form without trailing zeros, so 12.50 is stored as '12,5'.
  const Case cases[] = {
      {"one object", Occurrence(), 200, kSucesso, one},
      {"an array of one", Array({Occurrence()}), 200, kSucesso, one},
      {"two objects: only the first", Array({Occurrence(), Occurrence({{"id", "58"}, {"obs", "\"outra\""}})}),
       200, kSucesso, one},
      {"without datoco", Occurrence({{"datoco", std::nullopt}}), 200, kErro, ""},
      {"datoco not in the regional format", Occurrence({{"datoco", "\"2022-03-14 09:30:00\""}}), 200, kErro,
       ""},
      {"datoco null", Occurrence({{"datoco", "null"}}), 200, kErro, ""},
      {"an integer that is no number", Occurrence({{"codlot", "\"4a\""}}), 200, kErro, ""},
      {"a value the database refuses", Occurrence({{"status", "\"AB\""}}), 200, kErro, ""},
      {"numbers as texts, the regional comma", Occurrence({{"codlot", "\"4\""}, {"lat", "\"-21,1767\""}}),
       200, kSucesso, one},
      {"whole numbers rounded half to even",
       Occurrence({{"idtipoco", "2.5"}, {"codlot", "3.5"}, {"id", "56.5"}}), 200, kSucesso,
       "56 2 4 -21.1767 14/03/2022 09:30:00 'Bicho-mineiro nas folhas'"},
      {"a date without time, obs null", Occurrence({{"datoco", "\"05/01/2022\""}, {"obs", "null"}}), 200,
       kSucesso, "57 1 4 -21.1767 05/01/2022 00:00:00 ''"},
      {"a number in a text member", Occurrence({{"obs", "12.50"}}), 200, kSucesso,
       "57 1 4 -21.1767 14/03/2022 09:30:00 '12,5'"},
      {"malformed upload", "{\"id\":", 500, "", ""},
      {"an array of numbers", "[1,2]", 500, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty table, so the stored text describes this request alone.
    db.ResetTables();
    const std::string body = c.ocorrencia ? StringMembersBody({{"ocorrencia", *c.ocorrencia}}) : "{}";
    const HttpResponse answer = Post(Port(), "/v1/ocorrencia/registrar", body);
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer.body, c.answer);
    } else {
      // Only a fragment of the error page is checked, so the answer field of a 500 case stays
      // empty and is not compared.
      EXPECT_NE(answer.body.find("Error 500"), std::string::npos) << answer.body;
    }
    // Checked after failures too: an empty expected text proves that the refused request left no
    // row behind.
    EXPECT_EQ(Summary("idref, idtipoco, codlot, lat, to_char(datoco, 'DD/MM/YYYY HH24:MI:SS'), "
                      "quote_nullable(obs)"),
              c.stored);
  }
}

TEST_F(OcorrenciaTest, RegisteringTheSameOccurrenceTwiceGivesTwoRows) {
  // The device number is not a key: both rows carry idref 57 and differ only in the server's id.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(
        Post(Port(), "/v1/ocorrencia/registrar", StringMembersBody({{"ocorrencia", Occurrence()}})).body,
        kSucesso);
  EXPECT_EQ(db.Query(kSelectOcorrencias), (PgCluster::Rows{Stored("1", "57"), Stored("2", "57")}));
}

// ---------------------------------------------------------------------------------------------------------
// Batch insert

HttpResponse Synchronise(int port, const std::optional<std::string>& ocorrencia, const std::string& acao) {
  // A nullopt leaves ocorrencia out, which is a different request from sending it empty. The
  // member acao is sent every time, so the test for a missing action builds its own body.
  std::vector<std::pair<std::string, std::string>> members;
  if (ocorrencia) members.emplace_back("ocorrencia", *ocorrencia);
  members.emplace_back("acao", acao);
  return Post(port, "/v1/ocorrencia/sincronizar", StringMembersBody(members));
}

TEST_F(OcorrenciaTest, BatchInsertStoresEveryRowWithoutDeviceNumber) {
  // The three differ in the id sent, yet none of 57, 58 and 59 may show up in the result: a batch
  // row keeps a null idref, unlike a registered one.
  const std::string batch =
      Array({Occurrence(), Occurrence({{"id", "58"}}), Occurrence({{"id", "59"}, {"status", "\"C\""}})});
  const HttpResponse answer = Synchronise(Port(), batch, "INSERT");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(answer.body, "SUCESSO");
  PgCluster::Row third = Stored("3", std::nullopt);
  third[14] = "C";
  EXPECT_EQ(db.Query(kSelectOcorrencias),
            (PgCluster::Rows{Stored("1", std::nullopt), Stored("2", std::nullopt), third}));
}

TEST_F(OcorrenciaTest, BatchInsertCases) {
  struct Case {
    const char* name;
    std::optional<std::string> ocorrencia;
    int status;
    std::string answer;
    std::string stored;  // codlot, obs, status and datoco of the stored rows
  };
  // The batch is stored whole or not at all: when the second of three is refused, the first is
  // gone too. The first element carries special weight: obs may be missing from a later one and
  // reads as '', but missing from the first it ends in 500 even though the second has it. A wrong
  // datoco also gives 500 here, where registration answers 200 with its error text; a refusal by
  // the database gives 200 and ERRO.
  const Case cases[] = {
      {"a single object", Occurrence(), 200, "SUCESSO", "4 'Bicho-mineiro nas folhas' 'A' 14/03/2022 09:30"},
      {"the database refuses the second of three",
       Array({Occurrence(), Occurrence({{"status", "\"AB\""}}), Occurrence()}), 200, "ERRO", ""},
      {"members missing from a later element read as 0 and empty text",
       Array(
           {Occurrence(), Occurrence({{"codlot", std::nullopt}, {"obs", std::nullopt}, {"status", "null"}})}),
       200, "SUCESSO", "4 'Bicho-mineiro nas folhas' 'A' 14/03/2022 09:30; 0 '' '' 14/03/2022 09:30"},
      {"a member missing from the first element", Array({Occurrence({{"obs", std::nullopt}}), Occurrence()}),
       500, "", ""},
      {"datoco not in the regional format",
       Array({Occurrence(), Occurrence({{"datoco", "\"2022-03-14 09:30:00\""}})}), 500, "", ""},
      {"a text integer member null in a later element",
       Array({Occurrence({{"codlot", "\"4\""}}), Occurrence({{"codlot", "null"}})}), 500, "", ""},
      {"malformed upload", "[{\"id\":1", 500, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db.ResetTables();
    const HttpResponse answer = Synchronise(Port(), c.ocorrencia, "INSERT");
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer.body, c.answer);
    } else {
      EXPECT_NE(answer.body.find("Error 500"), std::string::npos) << answer.body;
    }
    // quote_nullable shows that the missing obs and the null status were stored as empty texts,
    // not as null. In a blank-padded column type, the cast to text also drops the padding, so an
    // empty status prints as ''.
    EXPECT_EQ(Summary("codlot, quote_nullable(obs), quote_nullable(status::text), "
                      "to_char(datoco, 'DD/MM/YYYY HH24:MI')"),
              c.stored);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Uploads that hold no occurrence

// Registration and batch insert alike: an absent or empty "ocorrencia" is answered with the route's error
// text; a text that is not empty but holds no row (it gives the row set no columns) is answered by the
// pipeline. Nothing is stored either way.
TEST_F(OcorrenciaTest, UploadsWithoutRowsStoreNothing) {
  struct Route {
    const char* name;
    std::function<HttpResponse(const std::optional<std::string>&)> send;
    std::string empty_answer;
  };
  // Both routes run through the same cases; an entry holds only what differs, namely how the
  // upload is sent and which error text answers an empty one. The lambdas capture by reference and
  // are called only within this test body.
  const Route routes[] = {
      {"registration",
       [&](const std::optional<std::string>& ocorrencia) {
         return Post(Port(), "/v1/ocorrencia/registrar",
                     ocorrencia ? StringMembersBody({{"ocorrencia", *ocorrencia}}) : "{}");
       },
       kErro},
      {"batch insert",
       [&](const std::optional<std::string>& ocorrencia) {
         return Synchronise(Port(), ocorrencia, "INSERT");
       },
       "ERRO"},
  };
  struct Case {
    const char* name;
    std::optional<std::string> ocorrencia;  // nullopt: the member is left out
    bool empty;                             // answered with the route's error text, else by the pipeline
  };
  // Empty means absent or of length zero. Three blanks already count as text, so they take the
  // other path and end in 500, like "[]" and "abc".
  const Case cases[] = {
      {"absent", std::nullopt, true},
      {"empty", "", true},
      {"an empty array", "[]", false},
      {"an empty object", "{}", false},
      {"an array of an empty object", "[{}]", false},
      {"blanks", "   ", false},
      {"a number", "5", false},
      {"a word", "abc", false},
  };
  for (const Route& route : routes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(route.name) + ", " + c.name);
      db.ResetTables();
      const HttpResponse answer = route.send(c.ocorrencia);
      if (c.empty) {
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, route.empty_answer);
      } else {
        EXPECT_EQ(answer.status, 500);
        EXPECT_NE(answer.body.find("The upload holds no rows"), std::string::npos) << answer.body;
      }
      EXPECT_EQ(db.Scalar("select count(*) from arqregoco"), "0");
    }
  }
}

// PostgreSQL takes at most 65,535 parameters in one statement; a batch is not bound by that.
TEST_F(OcorrenciaTest, BatchInsertTakesFiftyThousandRows) {
  // Even two parameters a row would make 100,000 here, well above the limit, so this size fails if
  // the whole batch goes out as one statement with a parameter per value.
  constexpr int kRows = 50000;
  std::vector<std::string> rows;
  rows.reserve(kRows);
  for (int i = 1; i <= kRows; ++i)
    rows.push_back(Occurrence({{"id", std::to_string(i)}, {"codlot", std::to_string(i)}}));
  const HttpResponse answer = Synchronise(Port(), Array(rows), "INSERT");
  EXPECT_EQ(answer.body, "SUCESSO");
  // Each row has its own codlot from 1 to 50,000. A count, a minimum, a maximum and a distinct
  // count that all fit leave no room for a lost or repeated row; the last figure shows that all of
  // them carry the batch marks, 'S' and a null idref.
  EXPECT_EQ(
      db.Scalar(
          "select count(*) || ' ' || min(codlot) || ' ' || max(codlot) || ' ' || count(distinct codlot) "
          "|| ' ' || count(*) filter (where sincronizarapp = 'S' and idref is null) from arqregoco"),
      "50000 1 50000 50000 50000");
}

// ---------------------------------------------------------------------------------------------------------
// The action word

TEST_F(OcorrenciaTest, AnActionOtherThanInsertOrEditDoesNothing) {
  InsertTwo();
  // Stored as a batch or as an edit, this row would leave a trace.
  const std::string upload = Array({Occurrence({{"idsinc", "1"}, {"obs", "\"mudou\""}})});
  // The action is matched exactly: another letter case or a trailing blank makes it an unknown
  // word, which is answered with 200 and the default page, not an error.
  for (const char* acao : {"insert", "edit", "Insert", "INSERT ", "", "APAGAR"}) {
    SCOPED_TRACE(acao);
    const HttpResponse answer = Synchronise(Port(), upload, acao);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, kDefaultPage);
  }
  // Without the member at all.
  const HttpResponse answer =
      Post(Port(), "/v1/ocorrencia/sincronizar", StringMembersBody({{"ocorrencia", upload}}));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, kDefaultPage);
  // The table is not reset between the calls, so one look at the end covers them all: an insert
  // would add a third row, and an edit would turn the first into "mudou S".
  EXPECT_EQ(Summary("id, obs, sincronizarapp"), "1 Ferrugem N; 2 Buva N");
}

// ---------------------------------------------------------------------------------------------------------
// Batch edit

TEST_F(OcorrenciaTest, BatchEditRewritesAllButPositionAndDeviceNumber) {
  InsertTwo();
  // The row is chosen by idsinc, not by id. The id 99 and the position 1.5, 2.5 are sent to prove
  // that they are ignored: idref must stay 57 and the coordinates must keep the values from
  // InsertTwo().
  const std::string edit = Occurrence({{"idsinc", "1"}, {"id", "99"}, {"lat", "1.5"}, {"lng", "2.5"}});
  const HttpResponse answer = Synchronise(Port(), Array({edit}), "EDIT");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "SUCESSO");
  // Apart from the position, the row should now equal the usual occurrence, including
  // sincronizarapp, which goes from "N" to "S".
  PgCluster::Row edited = Stored("1", "57");
  edited[11] = "-21.1801";  // lat and lng stay as they were
  edited[12] = "-47.8155";
  const PgCluster::Rows rows = db.Query(kSelectOcorrencias);
  // The checks below index both rows, so the test must stop here if one is missing.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], edited);
  EXPECT_EQ(rows[1][8], "Buva");  // the other occurrence is untouched
  EXPECT_EQ(rows[1][16], "N");
}

TEST_F(OcorrenciaTest, BatchEditStatusRule) {
  // Only an exact "C" is stored as "C"; anything else, including lower-case "c", empty text and
  // null, becomes "A". The batch insert differs: there a null status is stored as empty text.
  const struct {
    const char* sent;
    const char* stored;
  } cases[] = {{"\"X\"", "A"}, {"\"C\"", "C"}, {"\"c\"", "A"}, {"\"\"", "A"}, {"null", "A"}, {"\"A\"", "A"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    db.ResetTables();
    InsertTwo();
    // Occurrence 1 is "A" and 2 is "C" before the edit.
    const std::string batch = Array({Occurrence({{"idsinc", "1"}, {"status", c.sent}}),
                                     Occurrence({{"idsinc", "2"}, {"status", c.sent}})});
    EXPECT_EQ(Synchronise(Port(), batch, "EDIT").body, "SUCESSO");
    EXPECT_EQ(Summary("id, status"), std::string("1 ") + c.stored + "; 2 " + c.stored);
  }
}

TEST_F(OcorrenciaTest, BatchEditCases) {
  struct Case {
    const char* name;
    std::optional<std::string> ocorrencia;
    int status;
    std::string answer;
    std::string stored;  // id, obs, sincronizarapp after the call
  };
  const std::string before = "1 Ferrugem N; 2 Buva N";
  // An idsinc without a match, such as 42, still counts as success and adds no row. Rows are
  // matched by idsinc, not by position: the batch names 2 before 1. One failing row undoes the
  // whole batch. Two answers differ from the batch insert: a datoco that is no date gives 200 with
  // ERRO instead of 500, and an absent ocorrencia gives 500 instead of ERRO.
  const Case cases[] = {
      {"an idsinc that names no occurrence", Occurrence({{"idsinc", "42"}}), 200, "SUCESSO", before},
      {"two rows",
       Array({Occurrence({{"idsinc", "2"}, {"obs", "\"b\""}}),
              Occurrence({{"idsinc", "1"}, {"obs", "\"a\""}})}),
       200, "SUCESSO", "1 a S; 2 b S"},
      {"the second row fails: the first is undone",
       Array({Occurrence({{"idsinc", "1"}, {"obs", "\"a\""}}),
              Occurrence({{"idsinc", "2"}, {"datoco", "\"ontem\""}})}),
       200, "ERRO", before},
      {"without idsinc", Occurrence(), 200, "ERRO", before},
      {"a value the database refuses",
       Occurrence({{"idsinc", "1"}, {"codnome", "\"" + std::string(30, 'x') + "\""}}), 200, "ERRO", before},
      {"without ocorrencia", std::nullopt, 500, "", before},
      {"an empty array", "[]", 500, "", before},
      {"malformed upload", "{", 500, "", before},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db.ResetTables();
    // Must follow the reset: the ids are fixed, and the previous case may have edited these rows.
    InsertTwo();
    const HttpResponse answer = Synchronise(Port(), c.ocorrencia, "EDIT");
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer.body, c.answer);
    } else {
      EXPECT_NE(answer.body.find("Error 500"), std::string::npos) << answer.body;
    }
    // For each failing case the expected text is the state before the call, "N" marks included, so
    // a partly applied edit would show.
    EXPECT_EQ(Summary("id, obs, sincronizarapp"), c.stored);
  }
}

}  // namespace
}  // namespace korvanta::test
