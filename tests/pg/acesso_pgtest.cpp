// Users, sign-in, the mobile-access right, device sign-ons and sign-offs, and the access log, through the
// real server against the real database.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Formats.h"
#include "common/Regional.h"
#include "support/HttpClient.h"
#include "support/PgCluster.h"
#include "support/ServedDatabase.h"
#include "support/ServerProcess.h"

namespace korvanta::test {
namespace {

// Sends HTTP requests to the running server's access routes and checks both the answer and the
// rows left in PostgreSQL. Tests change the database directly through db, call a route with Post
// or Get, compare the answer with ExpectText or ExpectFailurePage, then query the tables. Server
// and database outlive a single request, so each test loads the users it needs and must not leave
// changed tables behind. Two kinds of error are kept apart: a refused statement in a write or
// check gives a short result text with status 200, while an unreadable request or a stopped
// database gives the 500 page.
constexpr char kSucesso[] = R"({"result":"SUCESSO"})";
constexpr char kErro[] = R"({"result":"ERRO"})";
constexpr char kAcessoNegado[] = R"({"result":"ACESSO_NEGADO"})";
// Answer of the mobile-access check and of sign-on when the user lacks the right or has no row; a
// failed password gives the text without the suffix.
constexpr char kAcessoNegado002[] = R"({"result":"ACESSO_NEGADO_002"})";
// What a list without rows answers: the default page, not an empty array.
constexpr char kDefaultPage[] = "<HTML><BODY><B>200 OK</B></BODY></HTML>";

constexpr char kValidar[] = "/v1/acesso/validaracessousuario";
constexpr char kLogin[] = "/v1/acesso/efetuarlogin";
// The paths of sign-on and sign-off differ in one letter, "login" against "logon", so swapping
// them still compiles and reaches a route that exists.
constexpr char kSignOn[] = "/v1/acesso/loginacessomobile";
constexpr char kSignOff[] = "/v1/acesso/logonacessomobile";
constexpr char kLog[] = "/v1/acesso/registrarlogacesso";

using Rows = PgCluster::Rows;
using Row = PgCluster::Row;

// Compares the whole body, so extra whitespace or another member fails. Denials and "ERRO" also
// pass through here: they come with status 200, and the JSON-looking text is labelled text/html.
void ExpectText(const HttpResponse& answer, std::string_view text) {
  EXPECT_EQ(answer.status, 200) << answer.raw;
  EXPECT_EQ(answer.body, text);
  EXPECT_EQ(answer.Header("Content-Type"), "text/html; charset=utf-8");
}

// Looks only for pieces of the page, as the text around them may vary. Without a detail the cause
// is not checked, only that the answer is the 500 page.
void ExpectFailurePage(const HttpResponse& answer, std::string_view detail = {}) {
  EXPECT_EQ(answer.status, 500) << answer.raw;
  EXPECT_NE(answer.body.find("Error 500: Internal Server Error"), std::string::npos) << answer.body;
  if (!detail.empty()) {
    EXPECT_NE(answer.body.find(detail), std::string::npos) << answer.body;
  }
}

// Member names of every object of a JSON array body, in order, object by object.
std::vector<std::vector<std::string>> MemberNames(const std::string& body) {
  rapidjson::Document document;
  document.Parse(body.c_str(), body.size());
  std::vector<std::vector<std::string>> names;
  // The function returns a value, so a fatal ASSERT cannot be used here. The failure is recorded
  // and the empty list returned, which then also fails the caller's size check.
  if (document.HasParseError() || !document.IsArray()) {
    ADD_FAILURE() << "not a JSON array: " << body;
    return names;
  }
  for (const rapidjson::Value& object : document.GetArray()) {
    names.emplace_back();
    for (const auto& member : object.GetObject())
      names.back().emplace_back(member.name.GetString());
  }
  return names;
}

// Common fixture of the tests below. Post and Get fill in the served port; AddUser and SignOns
// work on the database directly, without going through the server.
class AcessoTest : public ServedDatabaseTest {
 protected:
  static HttpResponse Post(std::string_view path, std::string_view body,
                           std::string_view content_type = "application/json") {
    // The test:: qualifier is required: inside the class the plain name finds this member, which
    // hides the free function of the same name.
    return test::Post(server_->Port(), path, body, content_type);
  }
  static HttpResponse Get(std::string_view path) { return test::Get(server_->Port(), path); }

  // senusu is the text as stored, so callers pass it already encoded; std::nullopt stores NULL.
  // The sample holds codes 1 to 5, which is why tests add 0, 6, 7 and 8.
  void AddUser(int codusu, const std::optional<std::string>& senusu,
               const std::optional<std::string>& mobile) {
    db.Execute(
        "insert into arqusuarios (codusu, nomusu, senusu, ususuper, acessomobile) values ($1, $2, $3, 'N', "
        "$4)",
        {std::to_string(codusu), "Usuário " + std::to_string(codusu), senusu, mobile});
  }

  // Sorted by user and then device, so the expected rows do not depend on the order in which they
  // were inserted.
  Rows SignOns() { return db.Query("select imei, codusu::text from monacessomobile order by codusu, imei"); }
};

// ---------------------------------------------------------------------------------------------------------
// User lists

TEST_F(AcessoTest, UserListsWithoutRowsGiveTheDefaultPage) {
  ExpectText(Get("/v1/acesso/usuario"), kDefaultPage);
  ExpectText(Get("/v1/acesso/usuario/1"), kDefaultPage);
  // From here on users exist, but none with code 15: a list that finds nothing answers the same
  // whether the table is empty or just lacks that user.
  db.LoadSample(kPasswordOffset);
  ExpectText(Get("/v1/acesso/usuario/15"), kDefaultPage);
}

TEST_F(AcessoTest, UserListsGiveTheStoredColumnsInOrder) {
  db.LoadSample(kPasswordOffset);

  const HttpResponse all = Get("/v1/acesso/usuario");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.Header("Content-Type"), "application/json; charset=UTF-8");
  const auto names = MemberNames(all.body);
  EXPECT_EQ(names.size(), 5u);
  for (const auto& object : names)
    EXPECT_EQ(object, (std::vector<std::string>{"codusu", "nomusu", "senusu", "ususuper", "acessomobile"}));
  // The encoded passwords go out as stored; nulls are JSON null.
  EXPECT_NE(all.body.find(
                R"({"codusu":1,"nomusu":"Administrador","senusu":"89:;","ususuper":"S","acessomobile":"S"})"),
            std::string::npos)
      << all.body;

  const HttpResponse one = Get("/v1/acesso/usuario/4");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body,
            R"([{"codusu":4,"nomusu":"Jos\u00E9 Ant\u00F4nio Ribeiro","senusu":"jhm\u00F0","ususuper":null,)"
            R"("acessomobile":null}])");
  // A code with a sign, as the conversion takes it.
  EXPECT_EQ(Get("/v1/acesso/usuario/+4").body, one.body);
}

TEST_F(AcessoTest, UserCodeThatIsNotAnIntegerFailsBeforeAnyStatement) {
  db.LoadSample(kPasswordOffset);
  // Covers letters, a fraction, trailing characters, a number beyond 32 bits, and SQL text that
  // arrives URL-encoded. A fraction is refused in the path, although sign-in accepts one as a JSON
  // number.
  for (const char* code :
       {"abc", "1.5", "1a", "99999999999", "1;drop%20table%20arqusuarios", "1'%20or%20'1'='1"}) {
    SCOPED_TRACE(code);
    ExpectFailurePage(Get(std::string("/v1/acesso/usuario/") + code), "is not a valid integer value");
  }
  // The table still exists and holds its five users, so the SQL inside the codes was not executed.
  EXPECT_EQ(db.Scalar("select count(*) from arqusuarios"), "5");
}

// ---------------------------------------------------------------------------------------------------------
// Sign-in

struct LoginCase {
  // Becomes the last part of the test's name, so it must be unique within the suite and made of
  // letters and digits only.
  const char* name;
  std::string body;
  const char* result;
};

class LoginTest : public AcessoTest, public ::testing::WithParamInterface<LoginCase> {};

// Each case starts from the five sample users plus four whose stored texts exercise the encoding's
// limits, and makes a single sign-in.
TEST_P(LoginTest, ComparesTheEncodedPassword) {
  db.LoadSample(kPasswordOffset);
  // Encoding adds 7 to each UTF-16 unit, so a, b, c become h, i, j. Code 0 is the user that a body
  // without codusu reaches.
  AddUser(0, "hij", "S");                   // "abc" encoded
  AddUser(6, std::nullopt, "S");            // no password at all
  // 0xFFFA + 7 is 0x10001, of which 16 bits keep 1. By the same sum U+FFF9 becomes zero and U+D7F9
  // becomes 0xD800, half a surrogate pair; these are the two cases that match no one.
  AddUser(7, std::string("\x01", 1), "S");  // U+FFFA encoded: wraps around to U+0001
  // The pair D83D DE00 becomes D844 DE07, which is U+21207. Adding 7 to the whole code point would
  // give U+1F607 instead.
  AddUser(8, "\U00021207", "S");            // U+1F600 encoded: both halves of the pair move
  ExpectText(Post(kLogin, GetParam().body), GetParam().result);
}

// A fractional code is cut, not rounded: 1.9 must reach user 1, because user 2 does not accept
// "1234". An empty password matches a stored empty text (user 5) but not NULL (user 6).
INSTANTIATE_TEST_SUITE_P(
    Cases, LoginTest,
    ::testing::Values(LoginCase{"Right", R"({"codusu":1,"senha":"1234"})", kSucesso},
                      LoginCase{"WrongPassword", R"({"codusu":1,"senha":"4321"})", kAcessoNegado},
                      LoginCase{"PlainPasswordAsStored", R"({"codusu":1,"senha":"89:;"})", kAcessoNegado},
                      LoginCase{"AnotherUsersPassword", R"({"codusu":2,"senha":"1234"})", kAcessoNegado},
                      LoginCase{"UnknownUser", R"({"codusu":99,"senha":"1234"})", kAcessoNegado},
                      LoginCase{"CodeAsString", R"({"codusu":"1","senha":"1234"})", kSucesso},
                      LoginCase{"CodeAsFraction", R"({"codusu":1.9,"senha":"1234"})", kSucesso},
                      LoginCase{"NamesInCapitals", R"({"CODUSU":1,"Senha":"1234"})", kSucesso},
                      LoginCase{"PasswordAsNumber", R"({"senha":1234,"codusu":1})", kSucesso},
                      LoginCase{"NonAsciiEscaped", R"({"codusu":4,"senha":"caf\u00e9"})", kSucesso},
                      LoginCase{"NonAsciiRaw", R"({"codusu":4,"senha":"café"})", kSucesso},
                      LoginCase{"EmptyAgainstEmpty", R"({"codusu":5,"senha":""})", kSucesso},
                      LoginCase{"MissingPasswordIsEmpty", R"({"codusu":5})", kSucesso},
                      LoginCase{"NullPasswordIsEmpty", R"({"codusu":5,"senha":null})", kSucesso},
                      LoginCase{"EmptyAgainstNull", R"({"codusu":6,"senha":""})", kAcessoNegado},
                      LoginCase{"EmptyAgainstStored", R"({"codusu":1,"senha":""})", kAcessoNegado},
                      LoginCase{"MissingCodeIsZero", R"({"senha":"abc"})", kSucesso},
                      LoginCase{"WrapsAround", R"({"codusu":7,"senha":"\ufffa"})", kSucesso},
                      LoginCase{"SurrogatePair", R"({"codusu":8,"senha":"\ud83d\ude00"})", kSucesso},
                      // Encodings that no text can hold match no one, and are no error.
                      LoginCase{"EncodesToZero", R"({"codusu":7,"senha":"\ufff9"})", kAcessoNegado},
                      LoginCase{"EncodesToLoneSurrogate", R"({"codusu":7,"senha":"\ud7f9"})", kAcessoNegado}),
    [](const ::testing::TestParamInfo<LoginCase>& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------------------------------------
// Bodies the handlers cannot read: the failure page, and nothing stored.

struct BadBodyCase {
  const char* name;
  const char* path;
  std::string body;
  // Broken JSON sent as application/json is answered 400 before any handler runs. Bodies that are
  // not JSON therefore carry another type, so that the handler itself has to fail on them.
  std::string content_type = "application/json";
};

class BadBodyTest : public AcessoTest, public ::testing::WithParamInterface<BadBodyCase> {};

TEST_P(BadBodyTest, FailsInTheHandler) {
  db.LoadSample(kPasswordOffset);
  ExpectFailurePage(Post(GetParam().path, GetParam().body, GetParam().content_type));
  // Both tables are checked in every case, whichever route was called, so a write made before the
  // body was fully read would show.
  EXPECT_EQ(db.Scalar("select count(*) from monacessomobile"), "0");
  EXPECT_EQ(db.Scalar("select count(*) from tblogacessos"), "0");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadBodyTest,
    ::testing::Values(BadBodyCase{"LoginArray", kLogin, "[]"},
                      BadBodyCase{"LoginEmptyPlainText", kLogin, "", "text/plain"},
                      BadBodyCase{"LoginCodeNotInteger", kLogin, R"({"codusu":"7a","senha":"1234"})"},
                      BadBodyCase{"LoginCodeArray", kLogin, R"({"codusu":[1],"senha":"1234"})"},
                      BadBodyCase{"LoginPasswordObject", kLogin, R"({"codusu":1,"senha":{}})"},
                      BadBodyCase{"ValidarArray", kValidar, "[1]"},
                      BadBodyCase{"ValidarImeiArray", kValidar, R"({"imei":["x"],"codusu":1})"},
                      BadBodyCase{"SignOnCodeNotInteger", kSignOn, R"({"imei":"x","codusu":"um"})"},
                      BadBodyCase{"SignOnEmptyPlainText", kSignOn, "", "text/plain"},
                      BadBodyCase{"SignOffImeiObject", kSignOff, R"({"imei":{"n":1}})"},
                      BadBodyCase{"LogCodeObject", kLog, R"({"codusu":{},"maquina":"m"})"},
                      BadBodyCase{"LogNotJson", kLog, "codusu=1", "application/x-www-form-urlencoded"}),
    [](const ::testing::TestParamInfo<BadBodyCase>& param_info) {
      return std::string(param_info.param.name);
    });

// ---------------------------------------------------------------------------------------------------------
// Mobile-access check

TEST_F(AcessoTest, MobileAccessNeedsExactlyS) {
  db.LoadSample(kPasswordOffset);
  // The last case sends no codusu, which reads as 0; without this user it would be denied like the
  // missing user 99.
  AddUser(0, "", "S");
  AddUser(6, "", "s");
  struct {
    const char* body;
    const char* result;
  } const cases[] = {
      {R"({"imei":"356938035643809","codusu":1})", kSucesso},
      {R"({"imei":"356938035643809","codusu":"3"})", kSucesso},
      {R"({"codusu":2})", kAcessoNegado002},        // "N"
      {R"({"codusu":6})", kAcessoNegado002},        // "s"
      {R"({"codusu":4})", kAcessoNegado002},        // null
      {R"({"codusu":99})", kAcessoNegado002},       // no row
      {R"({"imei":"356938035643809"})", kSucesso},  // user 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ExpectText(Post(kValidar, c.body), c.result);
  }
  EXPECT_EQ(db.Scalar("select count(*) from monacessomobile"), "0");
}

// ---------------------------------------------------------------------------------------------------------
// Sign-on and sign-off

TEST_F(AcessoTest, SignOnStoresTheDeviceWithDateAndTime) {
  db.LoadSample(kPasswordOffset);
  // The clock is read on both sides of the call, so the stored time can be checked against a range
  // instead of an exact value.
  const DateTime before = LocalNow();
  ExpectText(Post(kSignOn, R"({"imei":"356938035643809","codusu":1})"), kSucesso);
  const DateTime after = LocalNow();

  const Rows rows = db.Query("select imei, codusu::text, data::text, hora from monacessomobile");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "356938035643809");
  EXPECT_EQ(rows[0][1], "1");
  // data carries the time of day of the call; hora is the 8-character time text.
  EXPECT_EQ(db.Scalar("select data between $1::timestamp and $2::timestamp from monacessomobile",
                      {IsoTimestamp(before), IsoTimestamp(after)}),
            "t")
      << *rows[0][2] << " not within " << IsoTimestamp(before) << " .. " << IsoTimestamp(after);
  const std::string hora = rows[0][3].value_or("");
  EXPECT_EQ(hora.size(), 8u);
  // The 8-character times sort as text in time order only within one day. If midnight passes
  // between the readings, say 23:59:59 to 00:00:00, the range would be reversed, so the check is
  // skipped.
  if (before.day == after.day) {
    EXPECT_GE(hora, FormatLongTime(before, RegionalSettings::Brazilian()));
    EXPECT_LE(hora, FormatLongTime(after, RegionalSettings::Brazilian()));
  }

  // Every call adds a row, also for the same device and user.
  ExpectText(Post(kSignOn, R"({"imei":"356938035643809","codusu":1})"), kSucesso);
  // Member names match in any case, and 3.2 is cut to user 3, who also has the mobile right.
  ExpectText(Post(kSignOn, R"({"IMEI":"356938035643809","CodUsu":3.2})"), kSucesso);
  EXPECT_EQ(SignOns(), (Rows{{"356938035643809", "1"}, {"356938035643809", "1"}, {"356938035643809", "3"}}));
}

TEST_F(AcessoTest, SignOnWithoutImeiStoresEmptyText) {
  db.LoadSample(kPasswordOffset);
  ExpectText(Post(kSignOn, R"({"codusu":3})"), kSucesso);
  ExpectText(Post(kSignOn, R"({"codusu":3,"imei":null})"), kSucesso);
  EXPECT_EQ(SignOns(), (Rows{{"", "3"}, {"", "3"}}));
}

TEST_F(AcessoTest, SignOnNeedsTheMobileRight) {
  db.LoadSample(kPasswordOffset);
  // Four ways to lack the right: "N", NULL, no such user, and no code at all, which reads as user
  // 0 and finds no row because this test does not add one.
  for (const char* body : {R"({"imei":"A","codusu":2})", R"({"imei":"A","codusu":4})",
                           R"({"imei":"A","codusu":99})", R"({"imei":"A"})"}) {
    SCOPED_TRACE(body);
    ExpectText(Post(kSignOn, body), kAcessoNegado002);
  }
  EXPECT_EQ(db.Scalar("select count(*) from monacessomobile"), "0");
}

TEST_F(AcessoTest, SignOffRemovesEveryUserOfTheDevice) {
  // Each row has its own hora, so the query below returns them in a fixed order even where imei is
  // NULL.
  db.Execute(
      "insert into monacessomobile (imei, codusu, data, hora) values "
      "('A', 1, now(), '08:00:00'), ('A', 3, now(), '08:05:00'), ('B', 1, now(), '09:00:00'), "
      "('', 1, now(), '10:00:00'), (null, 1, now(), '11:00:00')");
  auto remaining = [&] { return db.Query("select imei, codusu::text from monacessomobile order by hora"); };

  // The body names user 1, yet user 3's row on device A goes as well: only imei selects what is
  // removed.
  ExpectText(Post(kSignOff, R"({"imei":"A","codusu":1})"), kSucesso);
  EXPECT_EQ(remaining(), (Rows{{"B", "1"}, {"", "1"}, {std::nullopt, "1"}}));
  // A device without rows is no error.
  ExpectText(Post(kSignOff, R"({"imei":"Z"})"), kSucesso);
  EXPECT_EQ(remaining().size(), 3u);
  // Without imei: the rows of the empty identifier go, those without one stay.
  ExpectText(Post(kSignOff, "{}"), kSucesso);
  // In SQL a comparison with the empty text is not true for NULL, so the row without an identifier
  // stays.
  EXPECT_EQ(remaining(), (Rows{{"B", "1"}, {std::nullopt, "1"}}));
}

// ---------------------------------------------------------------------------------------------------------
// Access log

TEST_F(AcessoTest, AccessLogRowCarriesFixedTypeSystemAndTerminal) {
  const DateTime before = LocalNow();
  // The type, system and terminal sent here differ from the expected row on purpose: finding "M",
  // "RovODUz" and 0 shows that the request's values are not used.
  ExpectText(Post(kLog, R"({"codusu":3,"maquina":"Galaxy S\u00e3o","ipmaquina":"10.0.0.5","tipacesso":"W",)"
                        R"("sistema":"Outro","numterminal":9})"),
             kSucesso);
  const DateTime after = LocalNow();
  ExpectText(Post(kLog, "{}"), kSucesso);

  // The comparisons are cast to text and so read "true"; a boolean that is not cast arrives as
  // "t", as in the sign-on test. Ordering by id keeps the rows in call order.
  const Rows rows = db.Query(
      "select tipacesso, codusu::text, maquina, sistema, ipmaquina, numterminal::text, "
      "(data = date_trunc('day', data))::text, (data::date between $1::date and $2::date)::text, hora "
      "from tblogacessos order by id",
      {IsoTimestamp(before), IsoTimestamp(after)});
  // Fatal, because the lines below index both rows. Their first eight columns are compared as a
  // whole, and hora, which varies, on its own.
  ASSERT_EQ(rows.size(), 2u);
  // data is the date of the call at midnight.
  EXPECT_EQ((Row(rows[0].begin(), rows[0].begin() + 8)),
            (Row{"M", "3", "Galaxy São", "RovODUz", "10.0.0.5", "0", "true", "true"}));
  // Missing members: user 0 and empty texts, not nulls.
  EXPECT_EQ((Row(rows[1].begin(), rows[1].begin() + 8)),
            (Row{"M", "0", "", "RovODUz", "", "0", "true", "true"}));
  const std::string hora = rows[0][8].value_or("");
  EXPECT_EQ(hora.size(), 8u);
  if (before.day == after.day) {
    EXPECT_GE(hora, FormatLongTime(before, RegionalSettings::Brazilian()));
    EXPECT_LE(hora, FormatLongTime(after, RegionalSettings::Brazilian()));
  }
}

// ---------------------------------------------------------------------------------------------------------
// Errors inside a write: "ERRO" with status 200, nothing of the call stored.

class WriteErrorTest : public AcessoTest {
 protected:
  // Runs also after a failed assertion, so changed tables do not reach the next test. Dropping the
  // function with cascade takes its trigger along, and "if exists" is needed because only one test
  // creates it.
  void TearDown() override {
    db.Execute("drop function if exists recusar_exclusao() cascade");
    db.ReloadSchema();
  }
};

TEST_F(WriteErrorTest, TooLongValuesAreRefusedByTheDatabase) {
  db.LoadSample(kPasswordOffset);
  // User 1 has the mobile right, so the call gets past that check and "ERRO" comes from the insert
  // of the 41-character imei.
  ExpectText(Post(kSignOn, R"({"imei":")" + std::string(41, '9') + R"(","codusu":1})"), kErro);
  EXPECT_EQ(db.Scalar("select count(*) from monacessomobile"), "0");
  ExpectText(Post(kLog, R"({"codusu":1,"maquina":")" + std::string(61, 'm') + R"(","ipmaquina":"1.2.3.4"})"),
             kErro);
  EXPECT_EQ(db.Scalar("select count(*) from tblogacessos"), "0");
}

TEST_F(WriteErrorTest, SecondSignOnRefusedByAConstraintKeepsTheFirst) {
  db.LoadSample(kPasswordOffset);
  db.Execute("alter table monacessomobile add constraint um_por_usuario unique (imei, codusu)");
  ExpectText(Post(kSignOn, R"({"imei":"A","codusu":1})"), kSucesso);
  ExpectText(Post(kSignOn, R"({"imei":"A","codusu":1})"), kErro);
  EXPECT_EQ(SignOns(), (Rows{{"A", "1"}}));
}

TEST_F(WriteErrorTest, SignOffRefusedByTheDatabaseKeepsTheRows) {
  db.Execute("insert into monacessomobile (imei, codusu) values ('A', 1), ('A', 3)");
  // Only user 3's row raises the error; user 1's could be deleted. "return old" matters: a
  // before-delete trigger that returns NULL skips the row silently.
  db.Execute(
      "create function recusar_exclusao() returns trigger language plpgsql as "
      "$$ begin if old.codusu = 3 then raise exception 'recusado'; end if; return old; end $$");
  db.Execute(
      "create trigger recusar before delete on monacessomobile for each row execute function "
      "recusar_exclusao()");
  ExpectText(Post(kSignOff, R"({"imei":"A"})"), kErro);
  // Both rows remain although only one was refused, so the deletion is all or nothing.
  EXPECT_EQ(SignOns(), (Rows{{"A", "1"}, {"A", "3"}}));
}

TEST_F(WriteErrorTest, StatementErrorsGiveErroNotAFailure) {
  db.LoadSample(kPasswordOffset);
  // Renamed columns make the statements fail while the connection stays good, unlike the stopped
  // database further down, where these same routes give the 500 page.
  db.Execute("alter table arqusuarios rename column senusu to senha_codificada");
  db.Execute("alter table arqusuarios rename column acessomobile to mobile");
  ExpectText(Post(kLogin, R"({"codusu":1,"senha":"1234"})"), kErro);
  ExpectText(Post(kValidar, R"({"codusu":1})"), kErro);
  ExpectText(Post(kSignOn, R"({"imei":"A","codusu":1})"), kErro);
  EXPECT_EQ(db.Scalar("select count(*) from monacessomobile"), "0");
  // Lists catch nothing: the failure page.
  ExpectFailurePage(Get("/v1/acesso/usuario"));
  ExpectFailurePage(Get("/v1/acesso/usuario/1"));
}

// ---------------------------------------------------------------------------------------------------------
// The database stopped: every route answers with the failure page, and works again once it is back.

TEST_F(AcessoTest, DatabaseStoppedGivesTheFailurePageOnEveryRoute) {
  db.LoadSample(kPasswordOffset);
  // Starts the cluster again if the test ends early, since other tests use it too. After a normal
  // run it is already running, and the check avoids a second start.
  struct Restart {
    PgCluster& cluster;
    ~Restart() {
      if (!cluster.Running()) cluster.Start();
    }
  } restart{db};
  db.Stop();

  ExpectFailurePage(Get("/v1/acesso/usuario"));
  ExpectFailurePage(Get("/v1/acesso/usuario/1"));
  ExpectFailurePage(Post(kValidar, R"({"imei":"A","codusu":1})"));
  ExpectFailurePage(Post(kLogin, R"({"codusu":1,"senha":"1234"})"));
  ExpectFailurePage(Post(kSignOn, R"({"imei":"A","codusu":1})"));
  ExpectFailurePage(Post(kSignOff, R"({"imei":"A"})"));
  ExpectFailurePage(Post(kLog, R"({"codusu":1})"));
  // The code is converted before the database is reached.
  ExpectFailurePage(Get("/v1/acesso/usuario/abc"), "is not a valid integer value");

  db.Start();
  // The same server process signs the user in again, so it recovers its database connection
  // without being restarted itself.
  ExpectText(Post(kLogin, R"({"codusu":1,"senha":"1234"})"), kSucesso);
  EXPECT_EQ(Get("/v1/acesso/usuario/1").status, 200);
}

TEST_F(AcessoTest, RoutesAreRegisteredUnderTheirPaths) {
  // Registered without a leading slash, served with one; other methods are not allowed.
  EXPECT_EQ(Get(kLogin).status, 405);
  EXPECT_EQ(Post("/v1/acesso/usuario", "{}").status, 405);
  // Paths are matched with their case, unlike the member names in the bodies: a capital A is
  // enough for 404.
  EXPECT_EQ(Get("/v1/Acesso/usuario").status, 404);
}

}  // namespace
}  // namespace korvanta::test
