// Photos of occurrences through the real server: the registration that finds the occurrence by the
// device's number or the server's, the edit, the listing, and a photo of 10 MB that must come back byte for
// byte. Every case checks the answer and the rows left in arqregoco_img and arqregoco.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/Base64.h"
#include "common/Json.h"
#include "support/HttpClient.h"
#include "support/PgCluster.h"
#include "support/ServedDatabase.h"
#include "support/ServerProcess.h"

namespace korvanta::test {
namespace {

constexpr char kSucesso[] = "{\"mensagem\":\"SUCESSO\"}";
constexpr char kErro[] = "{\"mensagem\":\"ERRO\"}";
constexpr char kDefaultPage[] = "<HTML><BODY><B>200 OK</B></BODY></HTML>";

// A 1x1 PNG, as the app sends photos: Base64 text.
constexpr char kPng[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// One photo as the app uploads it.
std::string Photo(const std::string& idregoco, const std::string& status = "\"A\"",
                  const std::string& imagem = kPng, const std::string& idsinc = {}) {
  std::string object =
      "{\"idregoco\":" + idregoco + ",\"descricao\":\"Folha com p\\u00fastulas\",\"imagem\":";
  AppendJsonString(object, imagem);
  object += ",\"status\":" + status;
  if (!idsinc.empty()) object += ",\"idsinc\":" + idsinc;
  return object + "}";
}

class OcorrenciaImagensTest : public ServedDatabaseTest {
 protected:
  // Occurrences on the server: 9 registered from device number 57; 57 from a batch (no device number); 12
  // registered earlier, whose device number has already served a photo; 30 with a negative device number.
  void SetUp() override {
    ServedDatabaseTest::SetUp();
    db.Execute(
        "insert into arqregoco (id, obs, idref, sincronizarapp) overriding system value values "
        "(9, 'nove', 57, 'S'), (57, 'cinquenta e sete', null, 'S'), (12, 'doze', 0, 'S'), "
        "(30, 'trinta', -12, 'S')");
  }

  HttpResponse Register(const std::optional<std::string>& ocorrencia, const std::string& ocosinc = "1") {
    std::vector<std::pair<std::string, std::string>> members;
    if (ocorrencia) members.emplace_back("ocorrencia", *ocorrencia);
    members.emplace_back("ocosinc", ocosinc);
    return Post(Port(), "/v1/ocorrenciaimagens/registrar", StringMembersBody(members));
  }
  HttpResponse Edit(const std::optional<std::string>& ocorrencia) {
    return Post(Port(), "/v1/ocorrenciaimagens/sincronizar",
                ocorrencia ? StringMembersBody({{"ocorrencia", *ocorrencia}}) : std::string("{}"));
  }

  // idregoco, status and sincronizarapp of every photo, in id order.
  std::string Photos() {
    return db
        .Scalar(
            "select coalesce(string_agg(concat_ws(' ', idregoco, status, sincronizarapp), '; ' "
            "order by id), '') from arqregoco_img")
        .value_or("");
  }
  // The device number of every occurrence, in id order.
  std::string Idrefs() {
    return db
        .Scalar(
            "select string_agg(id || ':' || coalesce(idref::text, 'null'), ' ' order by id) from arqregoco")
        .value_or("");
  }
};

constexpr char kIdrefsBefore[] = "9:57 12:0 30:-12 57:null";

TEST_F(OcorrenciaImagensTest, RegistrationStoresThePhotoWithTheOccurrencesServerNumber) {
  const HttpResponse answer = Register(Photo("57", "\"X\""));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(answer.body, kSucesso);
  EXPECT_EQ(db.Query("select idregoco, descricao, imagem, status, sincronizarapp from arqregoco_img"),
            (PgCluster::Rows{{"9", "Folha com pústulas", kPng, "X", "S"}}));
  EXPECT_EQ(Idrefs(), "9:0 12:0 30:-12 57:null");
}

TEST_F(OcorrenciaImagensTest, RegistrationCases) {
  struct Case {
    const char* name;
    std::optional<std::string> ocorrencia;  // nullopt: the member is left out
    int status;
    std::string answer;
    std::string images;  // idregoco, status, sincronizarapp of the stored photos
    std::string idrefs = kIdrefsBefore;
    std::string ocosinc = "1";
  };
  const Case cases[] = {
      {"a device number", Photo("57"), 200, kSucesso, "9 A S", "9:0 12:0 30:-12 57:null"},
      {"a server number", Photo("12"), 200, kSucesso, "12 A S"},
      {"0 is never a device number", Photo("0"), 200, kErro, ""},
      {"nor is a negative number", Photo("-12"), 200, kErro, ""},
      {"a number that names no occurrence", Photo("4242"), 200, kErro, ""},
      {"two photos: only the first", "[" + Photo("12") + "," + Photo("57") + "]", 200, kSucesso, "12 A S"},
      {"the status as sent", Photo("12", "\"C\""), 200, kSucesso, "12 C S"},
      {"without ocorrencia", std::nullopt, 200, kErro, ""},
      {"empty ocorrencia", "", 200, kErro, ""},
      {"without imagem", "{\"idregoco\":12,\"descricao\":\"x\",\"status\":\"A\"}", 200, kErro, ""},
      {"a value the database refuses", Photo("57", "\"AB\""), 200, kErro, ""},
      {"ocosinc is not used", Photo("12"), 200, kSucesso, "12 A S", kIdrefsBefore, "{\"n\":1}"},
      {"an empty array", "[]", 500, "", ""},
      {"malformed upload", "{\"idregoco\":", 500, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const HttpResponse answer = Register(c.ocorrencia, c.ocosinc);
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer.body, c.answer);
    } else {
      EXPECT_NE(answer.body.find("Error 500"), std::string::npos) << answer.body;
    }
    EXPECT_EQ(Photos(), c.images);
    EXPECT_EQ(Idrefs(), c.idrefs);
  }
}

// ocosinc travels as text; as an object it cannot be read, and the request fails before anything runs.
TEST_F(OcorrenciaImagensTest, BodyMembersThatAreNoTextFailTheRequest) {
  const std::string photo_as_text = [] {
    std::string text;
    AppendJsonString(text, Photo("12"));
    return text;
  }();
  for (const std::string& body : {"{\"ocorrencia\":" + photo_as_text + ",\"ocosinc\":{\"n\":1}}",
                                  "{\"ocorrencia\":[" + Photo("12") + "],\"ocosinc\":\"1\"}"}) {
    SCOPED_TRACE(body);
    const HttpResponse answer = Post(Port(), "/v1/ocorrenciaimagens/registrar", body);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(Photos(), "");
  }
}

// A device number serves one photo; a later photo naming it is taken as a server number.
TEST_F(OcorrenciaImagensTest, ADeviceNumberServesOnePhoto) {
  EXPECT_EQ(Register(Photo("57")).body, kSucesso);
  EXPECT_EQ(Idrefs(), "9:0 12:0 30:-12 57:null");
  EXPECT_EQ(Register(Photo("57")).body, kSucesso);
  EXPECT_EQ(Photos(), "9 A S; 57 A S");
  // Occurrence 57 received a photo, so its device number (none) is marked as used as well.
  EXPECT_EQ(Idrefs(), "9:0 12:0 30:-12 57:0");

  // Without an occurrence 57 the photo is refused and stored nowhere.
  db.Execute("delete from arqregoco where id = 57");
  EXPECT_EQ(Register(Photo("57")).body, kErro);
  EXPECT_EQ(Photos(), "9 A S; 57 A S");
}

// Storing the photo and clearing the device number are one step: if clearing fails, no photo remains.
TEST_F(OcorrenciaImagensTest, RegistrationIsAtomic) {
  db.Execute("alter table arqregoco add constraint idref_em_uso check (idref <> 0) not valid");
  const HttpResponse answer = Register(Photo("57"));
  db.Execute("alter table arqregoco drop constraint idref_em_uso");
  EXPECT_EQ(answer.body, kErro);
  EXPECT_EQ(Photos(), "");
  EXPECT_EQ(Idrefs(), kIdrefsBefore);
}

// ---------------------------------------------------------------------------------------------------------
// Edit

// Photos sent at once

// A transaction of the test's own, held open while the server's requests run into it.
class HeldTransaction {
 public:
  HeldTransaction(PgCluster& db, const std::string& statement)
      : connection_(PQconnectdb(db.ConnectionString().c_str()), &PQfinish) {
    EXPECT_EQ(PQstatus(connection_.get()), CONNECTION_OK);
    Run("begin");
    Run(statement);
  }
  void Release() { Run("commit"); }

 private:
  void Run(const std::string& statement) {
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(connection_.get(), statement.c_str()),
                                                         &PQclear);
    const ExecStatusType status = PQresultStatus(result.get());
    EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) << PQerrorMessage(connection_.get());
  }
  std::unique_ptr<PGconn, decltype(&PQfinish)> connection_;
};

// Waits until `count` of the server's statements wait on a lock.
void AwaitServerStatementsOnLock(PgCluster& db, int count) {
  const std::string waiting =
      "select count(*) from pg_stat_activity where application_name = 'ServidorKorvanta' "
      "and wait_event_type = 'Lock'";
  for (int i = 0; i < 400 && db.Scalar(waiting) != std::to_string(count); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(db.Scalar(waiting), std::to_string(count));
}

// Two phones registered occurrences under the same device number and send their photos at once. Both
// resolve the number before either has stored its photo (the test holds the photo table until both wait
// on it), and still each photo lands on an occurrence of its own, as if they had come one after the other.
TEST_F(OcorrenciaImagensTest, PhotosSentAtOnceForOneDeviceNumberTakeOneOccurrenceEach) {
  db.Execute(
      "insert into arqregoco (id, obs, idref, sincronizarapp) overriding system value values "
      "(40, 'quarenta', 91000, 'S'), (41, 'quarenta e um', 91000, 'S')");
  HeldTransaction photos_held(db, "lock table arqregoco_img in share mode");
  std::string answers[2];
  std::vector<std::thread> phones;
  for (std::string& answer : answers)
    phones.emplace_back([&] { answer = Register(Photo("91000")).body; });
  AwaitServerStatementsOnLock(db, 2);
  photos_held.Release();
  for (std::thread& phone : phones)
    phone.join();

  EXPECT_EQ(answers[0], kSucesso);
  EXPECT_EQ(answers[1], kSucesso);
  EXPECT_EQ(db.Scalar("select string_agg(idregoco::text, ' ' order by idregoco) from arqregoco_img"),
            "40 41");
  EXPECT_EQ(Idrefs(), "9:57 12:0 30:-12 40:0 41:0 57:null");
}

// The only occurrence with the device number is held by another writer (the office system, say) while an
// occurrence whose server number equals that device number exists: the photo waits for the held one and
// lands there, never on the other.
TEST_F(OcorrenciaImagensTest, APhotoWaitsForAHeldOccurrenceRatherThanTakeTheServerNumber) {
  HeldTransaction occurrence_held(db, "select id from arqregoco where id = 9 for update");
  std::string answer;
  std::thread phone([&] { answer = Register(Photo("57")).body; });
  AwaitServerStatementsOnLock(db, 1);
  occurrence_held.Release();
  phone.join();

  EXPECT_EQ(answer, kSucesso);
  EXPECT_EQ(Photos(), "9 A S");
  EXPECT_EQ(Idrefs(), "9:0 12:0 30:-12 57:null");
}

class OcorrenciaImagensEditTest : public OcorrenciaImagensTest {
 protected:
  void SetUp() override {
    OcorrenciaImagensTest::SetUp();
    db.Execute(
        "insert into arqregoco_img (id, idregoco, descricao, imagem, status, sincronizarapp) "
        "overriding system value values (1, 9, 'antes', 'AAAA', 'A', 'N'), "
        "(2, 12, 'outra', 'BBBB', 'C', 'N')");
  }
  std::string AllPhotos() {
    return db
        .Scalar(
            "select string_agg(concat_ws(' ', id, idregoco, descricao, imagem, status, sincronizarapp), "
            "'; ' order by id) from arqregoco_img")
        .value_or("");
  }
};

constexpr char kPhotosBefore[] = "1 9 antes AAAA A N; 2 12 outra BBBB C N";

TEST_F(OcorrenciaImagensEditTest, EditStoresTheOccurrenceNumberAsSent) {
  // 57 is occurrence 9's device number: the edit does not resolve it.
  const HttpResponse answer = Edit(Photo("57", "\"A\"", "CCCC", "1"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, kSucesso);
  EXPECT_EQ(AllPhotos(), "1 57 Folha com pústulas CCCC A S; 2 12 outra BBBB C N");
  EXPECT_EQ(Idrefs(), kIdrefsBefore);
}

TEST_F(OcorrenciaImagensEditTest, EditCases) {
  struct Case {
    const char* name;
    std::optional<std::string> ocorrencia;
    int status;
    std::string answer;
    std::string images;
  };
  const Case cases[] = {
      {"status X becomes A", Photo("9", "\"X\"", "CCCC", "2"), 200, kSucesso,
       "1 9 antes AAAA A N; 2 9 Folha com pústulas CCCC A S"},
      {"status C stays C", Photo("9", "\"C\"", "CCCC", "1"), 200, kSucesso,
       "1 9 Folha com pústulas CCCC C S; 2 12 outra BBBB C N"},
      {"an empty status becomes A", Photo("9", "\"\"", "CCCC", "2"), 200, kSucesso,
       "1 9 antes AAAA A N; 2 9 Folha com pústulas CCCC A S"},
      {"two photos: only the first",
       "[" + Photo("9", "\"C\"", "CCCC", "1") + "," + Photo("9", "\"C\"", "DDDD", "2") + "]", 200, kSucesso,
       "1 9 Folha com pústulas CCCC C S; 2 12 outra BBBB C N"},
      {"an idsinc that names no photo", Photo("9", "\"A\"", "CCCC", "42"), 200, kSucesso, kPhotosBefore},
      {"without idsinc", Photo("9"), 200, kErro, kPhotosBefore},
      {"without ocorrencia", std::nullopt, 200, kErro, kPhotosBefore},
      {"an empty array", "[]", 500, "", kPhotosBefore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const HttpResponse answer = Edit(c.ocorrencia);
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer.body, c.answer);
    }
    EXPECT_EQ(AllPhotos(), c.images);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Listing

TEST_F(OcorrenciaImagensEditTest, ListingKeepsNamesAndNulls) {
  db.Execute("update arqregoco_img set descricao = null, imagem = $1 where id = 1", {kPng});
  const HttpResponse answer = Get(Port(), "/v1/regocorrenciaimagens/9");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.Header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(answer.body, std::string("[{\"id\":1,\"idregoco\":9,\"descricao\":null,\"imagem\":\"") + kPng +
                             "\",\"status\":\"A\"}]");
}

TEST_F(OcorrenciaImagensEditTest, ListingByOccurrenceOrEvery) {
  const struct {
    const char* path;
    const char* ids;  // the photos listed; empty: the no-array answer
  } cases[] = {
      {"/v1/regocorrenciaimagens/9", "1"},    {"/v1/regocorrenciaimagens/12", "2"},
      {"/v1/regocorrenciaimagens/57", ""},    {"/v1/regocorrenciaimagens/0", "1,2"},
      {"/v1/regocorrenciaimagens/-5", "1,2"}, {"/v1/regocorrenciaimagens/abc", "1,2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const HttpResponse answer = Get(Port(), c.path);
    EXPECT_EQ(answer.status, 200);
    if (std::string(c.ids).empty()) {
      EXPECT_EQ(answer.body, kDefaultPage);
      continue;
    }
    rapidjson::Document listing;
    ASSERT_FALSE(listing.Parse(answer.body.c_str()).HasParseError()) << answer.body;
    std::vector<int> ids;
    for (const auto& row : listing.GetArray()) {
      ids.push_back(row["id"].GetInt());
      EXPECT_TRUE(row["imagem"].IsString());
    }
    std::sort(ids.begin(), ids.end());  // no order is imposed
    std::string listed;
    for (int id : ids)
      listed += (listed.empty() ? "" : ",") + std::to_string(id);
    EXPECT_EQ(listed, c.ids);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Large photos

std::string LargePhoto(size_t bytes, unsigned seed) {
  std::mt19937 random(seed);
  std::string raw(bytes, '\0');
  for (char& byte : raw)
    byte = static_cast<char>(random() & 0xFF);
  return Base64Encode(raw);
}

std::string ListedPhoto(const HttpResponse& answer) {
  rapidjson::Document listing;
  listing.Parse(answer.body.data(), answer.body.size());
  if (listing.HasParseError() || !listing.IsArray() || listing.Size() != 1) return "not one photo";
  const auto& imagem = listing[0]["imagem"];
  return std::string(imagem.GetString(), imagem.GetStringLength());
}

TEST_F(OcorrenciaImagensTest, ATenMegabytePhotoComesBackByteForByte) {
  const std::string foto = LargePhoto(10 * 1024 * 1024, 1);
  EXPECT_EQ(Register(Photo("57", "\"A\"", foto)).body, kSucesso);
  EXPECT_EQ(db.Scalar("select (imagem = $1)::text from arqregoco_img where idregoco = 9", {foto}), "true");
  EXPECT_EQ(ListedPhoto(Get(Port(), "/v1/regocorrenciaimagens/9")), foto);

  const std::string outra = LargePhoto(10 * 1024 * 1024, 2);
  EXPECT_EQ(Edit(Photo("9", "\"A\"", outra, "1")).body, kSucesso);
  EXPECT_EQ(ListedPhoto(Get(Port(), "/v1/regocorrenciaimagens/9")), outra);
}

}  // namespace
}  // namespace korvanta::test
