// Field applications through the real server: the posting list, items and plots of one posting or of all,
// and the upload of a posting with its items and plots under a new id in one transaction.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/HttpClient.h"
#include "support/PgCluster.h"
#include "support/ServedDatabase.h"
#include "support/ServerProcess.h"

namespace korvanta::test {
namespace {

// Builds upload bodies as JSON text, posts them to a running server and compares both the answer
// and the rows left in the database; a second group inserts rows directly and checks what the list
// routes return. Header, Item and Plot give complete objects, Set, Drop and Renamed vary them, and
// Body wraps them as string members of the request. Expected ids are literal, so a test relies on
// empty tables and on sequences that start at 1. Loops that draw ids therefore reset the tables in
// every round, and tests that alter the schema put it back through a local destructor.
constexpr std::string_view kSucesso = "{\"mensagem\":\"SUCESSO\"}";
// A failed upload still answers with status 200, so the body is what tells failure from success.
constexpr std::string_view kErro = "{\"mensagem\":\"ERRO\"}";
// A list without rows answers with this HTML page and status 200, not with an empty JSON array.
constexpr std::string_view kNoRowsPage = "<HTML><BODY><B>200 OK</B></BODY></HTML>";
constexpr std::string_view kUploadPath = "/v1/aplicacao/sincronizar";

// ---------------------------------------------------------------------------------------------------------
// Building upload bodies. Values are given as JSON text, so a case can send a number, a string or null.

using Members = std::vector<std::pair<std::string, std::string>>;

// `text` as a JSON string.
std::string Str(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // The lists travel as JSON text inside a JSON string, so their quotes are escaped again when
    // Body applies Str a second time: {"QTD":1} becomes "{\"QTD\":1}".
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += escape;
    } else {
      // Bytes from 0x80 up pass through unchanged, which keeps UTF-8 names like João intact.
      // Without the cast to unsigned char in the test above, a signed char would make them
      // negative and send them down the escape branch.
      out += c;
    }
  }
  return out + "\"";
}

// Names are quoted here but values are inserted as they stand, so a text value must already have
// gone through Str. This is what lets a case send null, true or a bare number.
std::string Object(const Members& members) {
  std::string out = "{";
  for (const auto& [name, value] : members) {
    // The opening brace alone has length 1, so the comma is left out before the first member and
    // written before the later ones.
    if (out.size() > 1) out += ',';
    out += Str(name) + ":" + value;
  }
  return out + "}";
}

// An empty vector gives "[]", which the server treats differently from an empty text: "[]" as
// items is a failure, "" means no items.
std::string Array(const std::vector<Members>& objects) {
  std::string out = "[";
  for (const Members& members : objects) {
    if (out.size() > 1) out += ',';
    out += Object(members);
  }
  return out + "]";
}

// `members` with `name` given `value` (replaced in place, or appended).
Members Set(Members members, const std::string& name, const std::string& value) {
  // The list is taken by value, so the caller's copy stays as it was and calls can be nested. The
  // comparison is case-sensitive and stops at the first match.
  for (auto& member : members) {
    if (member.first == name) {
      member.second = value;
      return members;
    }
  }
  // A name the list lacks is added at the end, which is how the tests send members such as ID and
  // IDLAN that Header, Item and Plot leave out.
  members.emplace_back(name, value);
  return members;
}

// Removes a member by its exact spelling; a name that is not there leaves the list unchanged
// without an error, so a misspelled name would silently test the complete object.
Members Drop(Members members, const std::string& name) {
  std::erase_if(members, [&](const auto& member) { return member.first == name; });
  return members;
}

// Every member name in lower case, or in upper case.
Members Renamed(Members members, bool upper) {
  // Changes the names and leaves the values alone. The names are plain ASCII, so passing a char
  // straight to toupper and tolower stays within the range they accept.
  for (auto& member : members) {
    for (char& c : member.first)
      c = static_cast<char>(upper ? std::toupper(c) : std::tolower(c));
  }
  return members;
}

// The complete header object, with the device number as its one variable. The expected rows in the
// tests repeat these values, so a change here must be carried over to them. CODFUN is a string so
// that its leading zeros can be checked.
Members Header(const std::string& imei = "356938035643809") {
  return {{"NUMCOMPESO", "3"},
          {"IMEI", Str(imei)},
          {"TIPLAN", "1"},
          {"DATLAN", Str("15/03/2024")},
          {"HORLAN", Str("08:30")},
          {"CODCICLO", "12"},
          {"CODFUN", Str("0042")},
          {"NOMFUN", Str("João Silva")},
          {"CODBEM", "7"},
          {"NOMBEM", Str("Pulverizador")},
          {"ANOTACAO", Str("Aplicação")},
          {"TIPTALHAO", Str("L")},
          {"status", Str("A")}};
}

// The two text parameters differ: qtdpro is JSON text and goes in as given, while anotacao is
// plain text and is quoted here. So "2.5" sends a number, and a quoted "\"2,5\"" sends a string.
Members Item(int codprodid, const std::string& qtdpro, const std::string& anotacao = "item") {
  return {{"CODPRODID", std::to_string(codprodid)},
          {"QTDPRO", qtdpro},
          {"CODDEP", "2"},
          {"NOMDEP", Str("Depósito Central")},
          {"ANOTACAO", Str(anotacao)},
          {"CODETAPA", "4"},
          {"QTDHA", "10.5"},
          {"QTDPORHA", "0.25"},
          {"SITLAN", Str("P")},
          {"status", Str("A")}};
}

// As in Item, the quantity is JSON text and the name is plain text.
Members Plot(const std::string& codnome, const std::string& qtd) {
  return {{"CODNOME", Str(codnome)}, {"QTD", qtd}, {"status", Str("A")}};
}

// An upload body: each given text becomes a string member.
std::string Body(const std::optional<std::string>& lancamento, const std::optional<std::string>& itens,
                 const std::optional<std::string>& talhoes) {
  // An absent optional leaves the member out altogether, while an empty string sends the member as
  // "". A null or an unquoted object cannot be expressed here; those cases call Object directly.
  Members members;
  if (lancamento) members.emplace_back("lancamento", Str(*lancamento));
  if (itens) members.emplace_back("itens", Str(*itens));
  if (talhoes) members.emplace_back("talhoes", Str(*talhoes));
  return Object(members);
}

// A whole posting: the header, two items and three plots.
std::string FullBody(const std::string& imei = "356938035643809") {
  // Stored once, this body gives the counts "1/2/3" in StoredCounts. The two items and three plots
  // differ in number, so a mix-up of the two tables would show.
  return Body(Object(Header(imei)), Array({Item(17, "2.5", "primeiro"), Item(18, "1", "segundo")}),
              Array({Plot("T-01", "1.5"), Plot("T-02", "2"), Plot("T-03", "3.25")}));
}

// ---------------------------------------------------------------------------------------------------------

class LancamentoTest : public ServedDatabaseTest {
 protected:
  // Uses no member of the test object, which lets the concurrency test call it from many threads
  // at once.
  static HttpResponse Upload(std::string_view body) { return Post(Port(), kUploadPath, body); }

  // Ordering by id makes the comparison with a literal list of rows dependable, and the date is
  // cast to text so that it compares as "2024-03-15".
  PgCluster::Rows Postings() {
    return db.Query(
        "select id, numcompeso, imei, tiplan, datlan::text, horlan, codciclo, codfun, nomfun, codbem, "
        "nombem, "
        "anotacao, tiptalhao, status from arqaplicacoes order by id");
  }
  // The cast to float8 yields the shortest text of a quantity, "2.5" and not "2.50", whatever
  // scale the column is declared with.
  PgCluster::Rows Items() {
    return db.Query(
        "select id, idlan, codprodid, qtdpro::float8, coddep, nomdep, anotacao, codetapa, qtdha::float8, "
        "qtdporha::float8, sitlan, status from arqaplicacaoitens order by id");
  }
  PgCluster::Rows Plots() {
    return db.Query("select id, idlan, codnome, qtd::float8, status from arqaplicacaotalhao order by id");
  }
  // Postings, items and plots in that order, read in one statement: "1/2/0" is one posting with
  // two items and no plots.
  std::string StoredCounts() {
    return *db.Scalar(
        "select (select count(*) from arqaplicacoes) || '/' || (select count(*) from arqaplicacaoitens) || "
        "'/' "
        "|| (select count(*) from arqaplicacaotalhao)");
  }
  // last_value and is_called of the posting id sequence: "1 false" when no id has been drawn since the reset.
  std::string Sequence() {
    // A fresh sequence and one that has given out its first id both show last_value 1, so
    // is_called is needed to tell them apart. Joining it to a text spells it "true" or "false".
    return *db.Scalar("select last_value || ' ' || is_called from arqaplicacoes_id_seq");
  }
};

// ---------------------------------------------------------------------------------------------------------
// Upload

TEST_F(LancamentoTest, PostingIsStoredWholeUnderANewId) {
  const HttpResponse answer = Upload(FullBody());
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, kSucesso);
  EXPECT_EQ(answer.Header("Content-Type"), "text/html; charset=utf-8");

  EXPECT_EQ(Postings(),
            (PgCluster::Rows{{"1", "3", "356938035643809", "1", "2024-03-15", "08:30", "12", "0042",
                              "João Silva", "7", "Pulverizador", "Aplicação", "L", "A"}}));
  EXPECT_EQ(Items(),
            (PgCluster::Rows{
                {"1", "1", "17", "2.5", "2", "Depósito Central", "primeiro", "4", "10.5", "0.25", "P", "A"},
                {"2", "1", "18", "1", "2", "Depósito Central", "segundo", "4", "10.5", "0.25", "P", "A"}}));
  EXPECT_EQ(Plots(), (PgCluster::Rows{{"1", "1", "T-01", "1.5", "A"},
                                      {"2", "1", "T-02", "2", "A"},
                                      {"3", "1", "T-03", "3.25", "A"}}));
  // One id was drawn for the whole posting, although it brought two items and three plots.
  EXPECT_EQ(Sequence(), "1 true");
}

// Repeated content is not recognised as a duplicate: the second upload gets id 2 and its own two
// items and three plots.
TEST_F(LancamentoTest, SameBodyTwiceGivesTwoPostings) {
  EXPECT_EQ(Upload(FullBody()).body, kSucesso);
  EXPECT_EQ(Upload(FullBody()).body, kSucesso);
  EXPECT_EQ(db.Query("select id from arqaplicacoes order by id"), (PgCluster::Rows{{"1"}, {"2"}}));
  EXPECT_EQ(db.Query("select idlan, count(*) from arqaplicacaoitens group by idlan order by idlan"),
            (PgCluster::Rows{{"1", "2"}, {"2", "2"}}));
  EXPECT_EQ(db.Query("select idlan, count(*) from arqaplicacaotalhao group by idlan order by idlan"),
            (PgCluster::Rows{{"1", "3"}, {"2", "3"}}));
}

// When the header text is an array, the objects after the first are ignored, but the items are not
// divided among them: both go to posting 1.
TEST_F(LancamentoTest, OnlyTheFirstHeaderObjectIsStored) {
  const std::string body = Body(Array({Header("primeiro"), Header("segundo")}),
                                Array({Item(17, "1"), Item(18, "2")}), Array({Plot("T-01", "1")}));
  EXPECT_EQ(Upload(body).body, kSucesso);
  EXPECT_EQ(db.Query("select id, imei from arqaplicacoes"), (PgCluster::Rows{{"1", "primeiro"}}));
  EXPECT_EQ(db.Query("select idlan from arqaplicacaoitens order by id"), (PgCluster::Rows{{"1"}, {"1"}}));
  EXPECT_EQ(db.Query("select idlan from arqaplicacaotalhao"), (PgCluster::Rows{{"1"}}));
  // The ignored second header did not draw an id either.
  EXPECT_EQ(Sequence(), "1 true");
}

// What the upload stores, and which ids it draws, for bodies that the server accepts.
TEST_F(LancamentoTest, AcceptedBodies) {
  const std::string header = Object(Header());
  const std::string items = Array({Item(17, "1")});
  const std::string plots = Array({Plot("T-01", "1")});
  struct Case {
    const char* name;
    std::string body;
    std::string counts;    // postings/items/plots stored
    std::string sequence;  // last_value and is_called afterwards
  };
  // Without a usable lancamento the answer is still "SUCESSO" although nothing is stored. The
  // counts and the sequence are therefore part of each case, since the answer alone would not tell
  // the two outcomes apart.
  const Case cases[] = {
      {"header alone, itens and talhoes absent", Body(header, std::nullopt, std::nullopt), "1/0/0", "1 true"},
      {"header alone, itens and talhoes null",
       Object({{"lancamento", Str(header)}, {"itens", "null"}, {"talhoes", "null"}}), "1/0/0", "1 true"},
      {"header alone, itens and talhoes empty", Body(header, "", ""), "1/0/0", "1 true"},
      {"header and items, talhoes empty", Body(header, items, ""), "1/1/0", "1 true"},
      {"header and plots, itens absent", Body(header, std::nullopt, plots), "1/0/1", "1 true"},
      {"one item object instead of an array", Body(header, Object(Item(17, "1")), plots), "1/1/1", "1 true"},
      {"member names in upper case", Object({{"LANCAMENTO", Str(header)}, {"Itens", Str(items)}}), "1/1/0",
       "1 true"},
      {"lancamento absent", Body(std::nullopt, items, plots), "0/0/0", "1 false"},
      {"lancamento empty", Body("", items, plots), "0/0/0", "1 false"},
      {"lancamento null", Object({{"lancamento", "null"}, {"itens", Str(items)}}), "0/0/0", "1 false"},
      {"empty object", "{}", "0/0/0", "1 false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying the tables is not enough here: the sequence must start again too, or the "1 true"
    // and "1 false" of a case would depend on the cases before it.
    db.ResetTables();
    const HttpResponse answer = Upload(c.body);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, kSucesso);
    EXPECT_EQ(StoredCounts(), c.counts);
    EXPECT_EQ(Sequence(), c.sequence);
  }
}

// Bodies that the handler or the loading of the header refuses: the pipeline answers, no id is drawn.
TEST_F(LancamentoTest, BodiesRefusedBeforeTheGuardGetThePipelineAnswer) {
  const std::string header = Object(Header());
  const std::string items = Array({Item(17, "1")});
  // Several cases differ from an accepted body just by a missing Str: the member then holds an
  // object or array where the handler expects a string.
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"lancamento an empty array", Body("[]", items, std::nullopt)},
      {"lancamento an empty object", Body("{}", items, std::nullopt)},
      {"lancamento neither object nor array", Body("abc", items, std::nullopt)},
      {"lancamento broken JSON", Body("[{\"IMEI\":", items, std::nullopt)},
      {"lancamento given as an object", Object({{"lancamento", header}})},
      {"itens given as an array", Object({{"lancamento", Str(header)}, {"itens", items}})},
      {"talhoes given as an object", Object({{"lancamento", Str(header)}, {"talhoes", "{}"}})},
      {"body an array", "[" + Body(header, items, std::nullopt) + "]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse answer = Upload(c.body);
    EXPECT_EQ(answer.status, 500);
    EXPECT_NE(answer.body.find("Error 500: Internal Server Error"), std::string::npos) << answer.body;
    // No reset is needed between these cases, because none of them may leave a row or draw an id.
    // A case that did would also fail the checks of those after it.
    EXPECT_EQ(StoredCounts(), "0/0/0");
    EXPECT_EQ(Sequence(), "1 false");
  }
}

// Uploads that fail inside the guard: "ERRO", nothing of the posting stored, the one id drawn stays taken.
TEST_F(LancamentoTest, FailuresInsideTheGuardStoreNothing) {
  const std::string header = Object(Header());
  const std::string plots = Array({Plot("T-01", "1")});
  const std::string items = Array({Item(17, "1")});
  // Each case spoils one place and keeps the rest valid, so the failure can be put down to that
  // place. The item lacking QTDHA must be the first one: a later item may lack it and then reads
  // as 0.
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"itens an empty array", Body(header, "[]", plots)},
      {"itens an empty object", Body(header, "{}", plots)},
      {"itens neither object nor array", Body(header, "abc", plots)},
      {"itens broken JSON", Body(header, "[{\"CODPRODID\":", plots)},
      {"itens holding a number element", Body(header, "[1]", plots)},
      {"talhoes an empty array", Body(header, items, "[]")},
      {"header member missing", Body(Object(Drop(Header(), "HORLAN")), items, plots)},
      {"DATLAN a number", Body(Object(Set(Header(), "DATLAN", "15032024")), items, plots)},
      {"DATLAN not a date", Body(Object(Set(Header(), "DATLAN", Str("ontem"))), items, plots)},
      {"NUMCOMPESO not a number", Body(Object(Set(Header(), "NUMCOMPESO", Str("x"))), items, plots)},
      {"NUMCOMPESO null", Body(Object(Set(Header(), "NUMCOMPESO", "null")), items, plots)},
      {"first item lacks QTDHA", Body(header, Array({Drop(Item(17, "1"), "QTDHA"), Item(18, "2")}), plots)},
      {"second item's CODPRODID not a number",
       Body(header, Array({Item(17, "1"), Set(Item(18, "2"), "CODPRODID", Str("abc"))}), plots)},
      {"QTDPRO true", Body(header, Array({Set(Item(17, "1"), "QTDPRO", "true")}), plots)},
      {"plot lacks QTD", Body(header, items, Array({Drop(Plot("T-01", "1"), "QTD")}))},
      {"status too long for its column",
       Body(header, items, Array({Set(Plot("T-01", "1"), "status", Str("AB"))}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rollback leaves the drawn id taken, so without a reset the second case would find the
    // sequence at "2 true".
    db.ResetTables();
    const HttpResponse answer = Upload(c.body);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, kErro);
    EXPECT_EQ(StoredCounts(), "0/0/0");
    // Empty tables together with a used sequence show that the upload got as far as drawing its id
    // and was then rolled back. PostgreSQL does not undo nextval in a rollback.
    EXPECT_EQ(Sequence(), "1 true");
  }
}

TEST_F(LancamentoTest, ConstraintOnTheThirdItemRollsBackHeaderAndEarlierItems) {
  db.Execute("alter table arqaplicacaoitens add constraint qtdpro_positiva check (qtdpro > 0)");
  // The destructor removes the constraint on every way out of the test, also after an early return
  // or an exception, so that later tests meet the table as it was.
  struct DropConstraint {
    PgCluster& db;
    ~DropConstraint() { db.Execute("alter table arqaplicacaoitens drop constraint qtdpro_positiva"); }
  } drop{db};

  // The first two quantities, 1 and 2, satisfy the check and -1 breaks it, so the database itself
  // refuses a row after valid ones came before it in the same upload.
  const std::string body = Body(Object(Header()), Array({Item(17, "1"), Item(18, "2"), Item(19, "-1")}),
                                Array({Plot("T-01", "1")}));
  EXPECT_EQ(Upload(body).body, kErro);
  EXPECT_EQ(StoredCounts(), "0/0/0");
  EXPECT_EQ(Sequence(), "1 true");

  // The next posting takes the next id; the failed one's is not given back.
  EXPECT_EQ(Upload(FullBody()).body, kSucesso);
  // The failed upload took id 1, so the posting that succeeds is stored under 2.
  EXPECT_EQ(db.Query("select id from arqaplicacoes"), (PgCluster::Rows{{"2"}}));
}

// A posting holds one database connection at a time: it is stored by a login role that may hold only one
// (a bounded pool behind PgBouncer is the same limit).
TEST_F(LancamentoTest, APostingNeedsOnlyOneConnection) {
  // Roles belong to the whole cluster and not to one database, so one left by an earlier run would
  // make the create below fail.
  db.ExecuteAsSuperuser("drop role if exists korvanta_uma");
  // Membership in korvanta gives the role its rights on the tables. The limit of one applies to
  // this login role itself, because PostgreSQL does not count connections of other members against
  // it.
  db.ExecuteAsSuperuser(
      "create role korvanta_uma login password 'uma-so' connection limit 1 in role korvanta");
  // A second server process is needed because the database user comes from the environment at
  // start; the shared server goes on under its own role.
  ServerProcess limited(ServerProcess::Options{
      .database = true, .env = {{"KORVANTA_DB_USER", "korvanta_uma"}, {"KORVANTA_DB_PASSWORD", "uma-so"}}});
  limited.Start();

  // If the upload asked for a second connection while holding the first, PostgreSQL would refuse
  // the login and the answer could not be "SUCESSO".
  EXPECT_EQ(Post(limited.Port(), kUploadPath, FullBody()).body, kSucesso);
  EXPECT_EQ(StoredCounts(), "1/2/3");
  EXPECT_EQ(Sequence(), "1 true");
}

TEST_F(LancamentoTest, SequenceValueBeyond32BitsIsAFailureNotAWrappedId) {
  // An integer sequence would stop with an error of its own at 2147483647. As a bigint it hands
  // out 2147483648, so the value reaches the server and its range check is what gets tested.
  db.Execute("alter sequence arqaplicacoes_id_seq as bigint");
  struct RestoreSequence {
    PgCluster& db;
    // The restart belongs in the same statement: the last value, 2147483648, lies outside the
    // integer range, and the change of type alone would be refused.
    ~RestoreSequence() { db.Execute("alter sequence arqaplicacoes_id_seq as integer restart"); }
  } restore{db};
  // With two arguments setval marks the value as used, so the next id drawn is 2147483648, one
  // more than 32 signed bits hold.
  db.Execute("select setval('arqaplicacoes_id_seq', 2147483647)");

  EXPECT_EQ(Upload(FullBody()).body, kErro);
  EXPECT_EQ(StoredCounts(), "0/0/0");
  EXPECT_EQ(Sequence(), "2147483648 true");
}

// How the header's whole numbers are read: JSON numbers rounded half to even, integer strings converted.
TEST_F(LancamentoTest, WholeNumberForms) {
  // The halves show the rule: 2.5 goes down to 2 and 3.5 up to 4, both to the even neighbour, and
  // -2.5 becomes -2. Rounding half away from zero would give 3, 4 and -3.
  const struct {
    const char* sent;
    const char* stored;
  } cases[] = {
      {"3", "3"}, {"3.0", "3"}, {"\"3\"", "3"}, {"2.5", "2"}, {"3.5", "4"}, {"-2.5", "-2"}, {"\"-7\"", "-7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    // Leaves one posting per case, so the query without a where clause below reads the right row.
    db.ResetTables();
    EXPECT_EQ(Upload(Body(Object(Set(Header(), "NUMCOMPESO", c.sent)), std::nullopt, std::nullopt)).body,
              kSucesso);
    EXPECT_EQ(db.Scalar("select numcompeso from arqaplicacoes"), c.stored);
  }
}

TEST_F(LancamentoTest, MemberNamesAreFoundInAnyLetterCase) {
  // The three parts are switched separately, so the mixed case shows that the spelling used in the
  // header does not decide how items and plots are read.
  const struct {
    const char* name;
    bool header_upper;
    bool items_upper;
    bool plots_upper;
  } cases[] = {
      {"all lower case", false, false, false},
      {"all upper case", true, true, true},
      {"mixed", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db.ResetTables();
    const std::string body =
        Body(Object(Renamed(Header(), c.header_upper)), Array({Renamed(Item(17, "2.5"), c.items_upper)}),
             Array({Renamed(Plot("T-01", "1"), c.plots_upper)}));
    EXPECT_EQ(Upload(body).body, kSucesso);
    EXPECT_EQ(db.Query("select numcompeso, imei, datlan::text, status from arqaplicacoes"),
              (PgCluster::Rows{{"3", "356938035643809", "2024-03-15", "A"}}));
    EXPECT_EQ(db.Query("select codprodid, qtdpro::float8, status from arqaplicacaoitens"),
              (PgCluster::Rows{{"17", "2.5", "A"}}));
    EXPECT_EQ(db.Query("select codnome, status from arqaplicacaotalhao"), (PgCluster::Rows{{"T-01", "A"}}));
  }
}

// The sent ids 900, 700, 800 and 901 appear nowhere in the tables: the posting gets 1 from its
// sequence, and both items point to 1 even though they name different postings.
TEST_F(LancamentoTest, IdsSentByTheAppAreIgnored) {
  const std::string body =
      Body(Object(Set(Header(), "ID", "900")),
           Array({Set(Set(Item(17, "1"), "ID", "700"), "IDLAN", "900"), Set(Item(18, "2"), "IDLAN", "901")}),
           Array({Set(Set(Plot("T-01", "1"), "ID", "800"), "IDLAN", "900")}));
  EXPECT_EQ(Upload(body).body, kSucesso);
  EXPECT_EQ(db.Query("select id from arqaplicacoes"), (PgCluster::Rows{{"1"}}));
  EXPECT_EQ(db.Query("select id, idlan from arqaplicacaoitens order by id"),
            (PgCluster::Rows{{"1", "1"}, {"2", "1"}}));
  EXPECT_EQ(db.Query("select id, idlan from arqaplicacaotalhao"), (PgCluster::Rows{{"1", "1"}}));
}

// Members missing from a later object: texts read empty, numbers 0 (the first object fixed the columns).
TEST_F(LancamentoTest, MembersMissingFromALaterItemReadAsEmpty) {
  const std::string body = Body(
      Object(Header()), Array({Item(17, "1", "primeiro"), Drop(Drop(Item(18, "2"), "ANOTACAO"), "QTDHA")}),
      Array({Plot("T-01", "1"), Drop(Plot("T-02", "2"), "status")}));
  EXPECT_EQ(Upload(body).body, kSucesso);
  // The second item was sent without ANOTACAO and QTDHA and is stored with an empty text and 0,
  // not with nulls.
  EXPECT_EQ(db.Query("select codprodid, anotacao, qtdha::float8 from arqaplicacaoitens order by id"),
            (PgCluster::Rows{{"17", "primeiro", "10.5"}, {"18", "", "0"}}));
  // The missing status reads as an empty text, which the fixed-width column pads to one blank.
  EXPECT_EQ(db.Query("select codnome, status from arqaplicacaotalhao order by id"),
            (PgCluster::Rows{{"T-01", "A"}, {"T-02", " "}}));
}

TEST_F(LancamentoTest, ValuesInTheirOtherForms) {
  // Numbers as strings in the regional form, a whole number as a string, a date followed by a time, a
  // text sent as a number; the employee code keeps its leading zeros.
  Members header = Set(Set(Header(), "DATLAN", Str("05/01/2022 14:03")), "HORLAN", "830");
  // A decimal comma inside a string is accepted: "2,5" is stored as 2.5, and the plot's "1,75" as
  // 1.75.
  Members item = Set(Item(17, "\"2,5\""), "CODDEP", "\"5\"");
  const std::string body = Body(Object(header), Array({item}), Array({Plot("T-01", "\"1,75\"")}));
  EXPECT_EQ(Upload(body).body, kSucesso);
  // The day comes first, so 05/01/2022 is 5 January, and the time after it is dropped. The number
  // 830 lands in the text column as "830".
  EXPECT_EQ(db.Query("select datlan::text, horlan, codfun from arqaplicacoes"),
            (PgCluster::Rows{{"2022-01-05", "830", "0042"}}));
  EXPECT_EQ(db.Query("select qtdpro::float8, coddep from arqaplicacaoitens"),
            (PgCluster::Rows{{"2.5", "5"}}));
  EXPECT_EQ(db.Scalar("select qtd::float8 from arqaplicacaotalhao"), "1.75");
}

TEST_F(LancamentoTest, ConcurrentUploadsGetDistinctIdsAndAreStoredWhole) {
  constexpr int kUploads = 32;
  // Both vectors get their full size before the threads start, and each thread writes just the
  // element of its own index, so no lock is needed and no element moves.
  std::vector<HttpResponse> answers(kUploads);
  std::vector<std::string> failures(kUploads);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kUploads; ++i) {
      // The index is captured by value because the loop goes on changing it; the vectors are
      // captured by reference and outlive the threads, which are joined below.
      threads.emplace_back([&, i] {
        // An exception that left the thread function would end the whole test program, so its text
        // is kept and checked after the join.
        try {
          const std::string imei = "device-" + std::to_string(i);
          // Each device's items and plots carry its number, so a mix-up between uploads shows.
          const std::string body =
              Body(Object(Header(imei)), Array({Item(1000 + i, "1"), Item(2000 + i, "2")}),
                   Array({Plot("T-" + std::to_string(i), "1"), Plot("U-" + std::to_string(i), "2")}));
          answers[i] = Upload(body);
        } catch (const std::exception& error) {
          failures[i] = error.what();
        }
      });
    }
    for (std::thread& thread : threads)
      thread.join();
  }
  for (int i = 0; i < kUploads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(failures[i], "");
    EXPECT_EQ(answers[i].body, kSucesso);
  }

  // 32 distinct ids between 1 and 32 mean neither a duplicate nor a gap.
  EXPECT_EQ(db.Scalar("select count(distinct id) || '/' || min(id) || '/' || max(id) from arqaplicacoes"),
            "32/1/32");
  EXPECT_EQ(Sequence(), "32 true");
  // Every posting holds exactly its own device's items and plots, in the order sent.
  const auto mismatched = db.Query(
      "select a.id, a.imei from arqaplicacoes a "
      "cross join lateral (select substr(a.imei, 8) as n) d "
      "where (select array_agg(codprodid order by id) from arqaplicacaoitens where idlan = a.id) "
      "      is distinct from array[1000 + d.n::int, 2000 + d.n::int] "
      "   or (select array_agg(codnome::text order by id) from arqaplicacaotalhao where idlan = a.id) "
      "      is distinct from array['T-' || d.n, 'U-' || d.n]");
  // The query takes the number after the seven characters of "device-" and rebuilds what that
  // device sent: "device-5" must own items 1005 and 2005 and plots T-5 and U-5. A posting without
  // rows gives a null array, and "is distinct from" reports it where a plain inequality would
  // yield null and skip it.
  EXPECT_TRUE(mismatched.empty()) << mismatched.size() << " postings hold rows of another upload";
  EXPECT_EQ(StoredCounts(), "32/64/64");
}

// ---------------------------------------------------------------------------------------------------------
// Lists

void InsertPosting(PgCluster& db, int id, const std::string& imei) {
  // The id is given explicitly and the sequence is not touched, so a test can choose ids such as 0
  // and 25 that its paths then name.
  db.Execute(
      "insert into arqaplicacoes (id, numcompeso, imei, tiplan, datlan, horlan, codciclo, codfun, nomfun, "
      "codbem, "
      "nombem, anotacao, tiptalhao, status) values ($1, 3, $2, 1, '2024-03-15', '08:30', 12, '0042', 'João', "
      "7, "
      "'Trator', null, 'L', 'A')",
      {std::to_string(id), imei});
}

// The item's own id comes from the sequence, so after a reset items are numbered 1, 2, 3 in the
// order of the calls. An absent qtdpro is stored as null.
void InsertItem(PgCluster& db, int idlan, int codprodid, std::optional<std::string> qtdpro) {
  db.Execute(
      "insert into arqaplicacaoitens (idlan, codprodid, qtdpro, coddep, nomdep, anotacao, codetapa, qtdha, "
      "qtdporha, sitlan, status) values ($1, $2, $3, 2, 'Central', null, 4, 10.5, 0.25, 'P', 'A')",
      {std::to_string(idlan), std::to_string(codprodid), std::move(qtdpro)});
}

void InsertPlot(PgCluster& db, int idlan, const std::string& codnome) {
  db.Execute("insert into arqaplicacaotalhao (idlan, codnome, qtd, status) values ($1, $2, 1.5, 'A')",
             {std::to_string(idlan), codnome});
}

void InsertProduct(PgCluster& db, int codproid, const std::string& nompro) {
  db.Execute("insert into arqest (codproid, nompro, tipitem) values ($1, $2, 'P')",
             {std::to_string(codproid), nompro});
}

// The `member` of every object of a JSON array answer, as text (numbers as written, null as "null").
std::vector<std::string> Column(const std::string& json, const char* member) {
  rapidjson::Document document;
  document.Parse(json.c_str());
  std::vector<std::string> values;
  // A failed parse leaves the document null, so this also catches text that is no JSON at all,
  // such as the page for no rows.
  if (!document.IsArray()) {
    ADD_FAILURE() << "not a JSON array: " << json;
    return values;
  }
  for (const auto& row : document.GetArray()) {
    const auto found = row.FindMember(member);
    if (found == row.MemberEnd()) {
      // A missing member still adds an entry, which keeps the columns of one answer equally long
      // and lets callers match them by index.
      values.push_back("absent");
    } else if (found->value.IsNull()) {
      values.push_back("null");
    } else if (found->value.IsString()) {
      values.push_back(found->value.GetString());
    } else if (found->value.IsInt64()) {
      values.push_back(std::to_string(found->value.GetInt64()));
    } else {
      char text[32];
      // Fractions are shortened to at most six significant digits without trailing zeros, so 2.5
      // gives "2.5".
      std::snprintf(text, sizeof text, "%g", found->value.GetDouble());
      values.push_back(text);
    }
  }
  return values;
}

// The paths ending in 0 ask for the rows of all postings, those ending in 25 for one that does not
// exist; both give the same page.
TEST_F(LancamentoTest, ListsWithoutRowsGiveNoArray) {
  for (const char* path : {"/v1/aplicacao/lancamento", "/v1/aplicacao/itens/0", "/v1/aplicacao/talhao/0",
                           "/v1/aplicacao/itens/25", "/v1/aplicacao/talhao/25"}) {
    SCOPED_TRACE(path);
    const HttpResponse answer = Get(Port(), path);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, kNoRowsPage);
    EXPECT_EQ(answer.Header("Content-Type"), "text/html; charset=utf-8");
  }
}

TEST_F(LancamentoTest, PostingWithoutItemsIsListedWithoutProduct) {
  InsertPosting(db, 5, "IMEI-A");
  const HttpResponse answer = Get(Port(), "/v1/aplicacao/lancamento");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.Header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(answer.body,
            "[{\"id\":5,\"numcompeso\":3,\"imei\":\"IMEI-A\",\"tiplan\":1,\"datlan\":\"15\\/03\\/2024\","
            "\"horlan\":\"08:30\",\"codciclo\":12,\"codfun\":\"0042\",\"nomfun\":\"Jo\\u00E3o\",\"codbem\":7,"
            "\"nombem\":\"Trator\",\"anotacao\":null,\"tiptalhao\":\"L\",\"status\":\"A\",\"nompro\":null,"
            "\"qtdpro\":0}]");
}

TEST_F(LancamentoTest, PostingListJoinsOneItemAndItsProduct) {
  InsertProduct(db, 17, "Fungicida X");
  InsertProduct(db, 18, "Adubo Y");
  const struct {
    const char* name;
    // A plain function pointer, so the lambdas cannot capture anything and get the database as
    // their argument.
    void (*fill)(PgCluster&);
    // The three lists run in parallel: entry i of each describes the same expected posting.
    std::vector<std::string> ids, nompro, qtdpro;
  } cases[] = {
      {"one item of a known product",
       [](PgCluster& d) {
         InsertPosting(d, 1, "A");
         InsertItem(d, 1, 17, "2.5");
       },
       {"1"},
       {"Fungicida X"},
       {"2.5"}},
      {"two postings, each with its own item",
       [](PgCluster& d) {
         InsertPosting(d, 1, "A");
         InsertPosting(d, 2, "B");
         InsertItem(d, 2, 18, "4");
         InsertItem(d, 1, 17, "2.5");
       },
       {"1", "2"},
       {"Fungicida X", "Adubo Y"},
       {"2.5", "4"}},
      {"item of a product the goods table does not hold, quantity null",
       [](PgCluster& d) {
         InsertPosting(d, 1, "A");
         // Two different gaps in one row: product 99 has no match, which gives a null name, and
         // the null quantity is listed as 0.
         InsertItem(d, 1, 99, std::nullopt);
       },
       {"1"},
       {"null"},
       {"0"}},
      {"several items, still one row",
       [](PgCluster& d) {
         // Three items must not multiply the posting into three rows. The expected product and
         // quantity are those of the item inserted first, 17 with 2.5.
         InsertPosting(d, 1, "A");
         InsertItem(d, 1, 17, "2.5");
         InsertItem(d, 1, 18, "4");
         InsertItem(d, 1, 17, "1");
       },
       {"1"},
       {"Fungicida X"},
       {"2.5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties just the posting tables, because the two products inserted before the loop are
    // needed by the cases. Item ids run on from case to case, which does no harm as no case looks
    // at them.
    db.Execute("truncate arqaplicacaoitens, arqaplicacaotalhao, arqaplicacoes");
    c.fill(db);
    const HttpResponse answer = Get(Port(), "/v1/aplicacao/lancamento");
    ASSERT_EQ(answer.status, 200) << answer.body;
    // The list has no order of its own: the rows are matched by id.
    std::map<std::string, std::pair<std::string, std::string>> by_id;
    const auto ids = Column(answer.body, "id");
    const auto nompro = Column(answer.body, "nompro");
    const auto qtdpro = Column(answer.body, "qtdpro");
    for (size_t i = 0; i < ids.size(); ++i)
      by_id[ids[i]] = {nompro[i], qtdpro[i]};
    // Compares the number of rows and not the size of the map, since a posting listed twice would
    // collapse into one map entry.
    ASSERT_EQ(ids.size(), c.ids.size()) << answer.body;
    for (size_t i = 0; i < c.ids.size(); ++i) {
      // Checked before the lookups below, because operator[] would quietly add an empty pair for a
      // missing id.
      ASSERT_TRUE(by_id.count(c.ids[i])) << answer.body;
      EXPECT_EQ(by_id[c.ids[i]].first, c.nompro[i]) << answer.body;
      EXPECT_EQ(by_id[c.ids[i]].second, c.qtdpro[i]) << answer.body;
    }
  }
}

TEST_F(LancamentoTest, ItemsAndPlotsOfOnePostingOrOfAll) {
  // A posting that really has id 0 makes it possible to tell the path value "0", meaning all, from
  // a request for this very posting.
  InsertPosting(db, 0, "zero");
  InsertPosting(db, 25, "A");
  InsertPosting(db, 26, "B");
  InsertItem(db, 25, 17, "2.5");  // item 1
  InsertItem(db, 26, 18, "4");    // item 2
  InsertItem(db, 25, 19, "1");    // item 3
  InsertItem(db, 0, 20, "1");     // item 4
  InsertPlot(db, 26, "T-01");     // plot 1
  InsertPlot(db, 25, "T-02");     // plot 2
  InsertPlot(db, 0, "T-03");      // plot 3

  // The text "0" selects all rows, while "00" is read as the number 0 and selects posting 0 alone:
  // item 4 and plot 3.
  const struct {
    const char* path;
    std::set<std::string> ids;
  } cases[] = {
      {"/v1/aplicacao/itens/0", {"1", "2", "3", "4"}},
      {"/v1/aplicacao/itens/25", {"1", "3"}},
      {"/v1/aplicacao/itens/00", {"4"}},
      {"/v1/aplicacao/talhao/0", {"1", "2", "3"}},
      {"/v1/aplicacao/talhao/25", {"2"}},
      {"/v1/aplicacao/talhao/00", {"3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const HttpResponse answer = Get(Port(), c.path);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto ids = Column(answer.body, "id");
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), c.ids) << answer.body;
    // The set above hides repeated ids; the count reveals them.
    EXPECT_EQ(ids.size(), c.ids.size());
  }
  // Ids without rows give no array.
  EXPECT_EQ(Get(Port(), "/v1/aplicacao/itens/27").body, kNoRowsPage);
  EXPECT_EQ(Get(Port(), "/v1/aplicacao/talhao/27").body, kNoRowsPage);
}

TEST_F(LancamentoTest, ItemAndPlotRowsCarryTheirColumnsInOrder) {
  InsertPosting(db, 25, "A");
  // The null quantity comes out as 0 in the answer, unlike the null anotacao, which stays null.
  InsertItem(db, 25, 17, std::nullopt);
  InsertPlot(db, 25, "T-01");
  EXPECT_EQ(Get(Port(), "/v1/aplicacao/itens/25").body,
            "[{\"id\":1,\"idlan\":25,\"codprodid\":17,\"qtdpro\":0,\"coddep\":2,\"nomdep\":\"Central\","
            "\"anotacao\":null,\"codetapa\":4,\"qtdha\":10.5,\"qtdporha\":0.25,\"sitlan\":\"P\",\"status\":"
            "\"A\"}]");
  EXPECT_EQ(Get(Port(), "/v1/aplicacao/talhao/25").body,
            "[{\"id\":1,\"idlan\":25,\"codnome\":\"T-01\",\"qtd\":1.5,\"status\":\"A\"}]");
}

TEST_F(LancamentoTest, PostingIdThatIsNoIntegerIsAnError) {
  // Rows for posting 25 exist, so a server that read just the leading digits of "2.5" or of 25
  // followed by a quote could not pass by finding nothing: it has to refuse the whole text.
  InsertPosting(db, 25, "A");
  InsertItem(db, 25, 17, "1");
  InsertPlot(db, 25, "T-01");
  for (const char* path :
       {"/v1/aplicacao/itens/abc", "/v1/aplicacao/talhao/abc", "/v1/aplicacao/itens/2.5",
        "/v1/aplicacao/itens/25%27%3B%20drop%20table%20arqest", "/v1/aplicacao/itens/99999999999"}) {
    SCOPED_TRACE(path);
    const HttpResponse answer = Get(Port(), path);
    EXPECT_EQ(answer.status, 500);
    // The value 99999999999 consists of digits alone but exceeds 32 bits, and it gets the same
    // message as letters or a fraction.
    EXPECT_NE(answer.body.find("is not a valid integer value"), std::string::npos) << answer.body;
  }
  EXPECT_EQ(db.Scalar("select count(*) from arqaplicacaoitens"), "1");
}

}  // namespace
}  // namespace korvanta::test
