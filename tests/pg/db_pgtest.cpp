// The database layer in-process against a real PostgreSQL: every column kind the export writes, values that
// come out the same whatever the database is set to, the write pattern's transactions and guard, parameters
// that stay values, one COPY for tens of thousands of rows, a database that goes away and comes back,
// and each failure raised as its own type.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "common/Error.h"
#include "common/Formats.h"
#include "common/SmallList.h"
#include "db/Database.h"
#include "db/DatabaseReporter.h"
#include "db/Export.h"
#include "db/Write.h"
#include "services/uLancamentoService.h"
#include "support/PgCluster.h"
#include "support/Process.h"

namespace korvanta::test {
namespace {

constexpr ExportOptions kListOptions{};  // cndNone, DD/MM/YYYY, 0.00##, nulls as null
constexpr ExportOptions kLowerOptions{.CaseNameDefinition = NameCase::cndLower};
constexpr ExportOptions kNullAsEmpty{.CaseNameDefinition = NameCase::cndLower,
                                     .ExportNullAsEmptyString = true};

// Registers the server's connection definition pointing at this binary's cluster, as start-up would.
class DatabaseEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const PgCluster& cluster = PgCluster::Shared();
    RegisterConnectionDefinition({.name = std::string(CONEXAO_SERVIDOR_DBTERVANDA),
                                  .server = cluster.Host(),
                                  .database = cluster.Database(),
                                  .user_name = cluster.User(),
                                  .password = cluster.Password(),
                                  .port = std::to_string(cluster.Port())});
    PgCluster::Shared().Execute(
        "create table lote_teste (n integer, valor double precision, texto text, momento timestamp);"
        "create table reserva (codigo integer unique deferrable initially deferred);"
        "create table valores_tipados (dia date, momento timestamp, valor double precision, numero integer, "
        "texto varchar(60))");
  }
};

const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new DatabaseEnvironment);

// The message of the korvanta::Error that `action` raises; fails the test when it raises none.
std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& error) {
    return error.what();
  }
  ADD_FAILURE() << "no error was raised";
  return {};
}

// The message of the DatabaseError that `action` raises, which must not be empty.
std::string DatabaseErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const DatabaseError& error) {
    EXPECT_STRNE(error.what(), "");
    return error.what();
  }
  ADD_FAILURE() << "no DatabaseError was raised";
  return {};
}

std::string ExportOf(const char* sql, const ExportOptions& options = kListOptions,
                     const Params& params = {}) {
  Connection connection;
  const RowSet rows = connection.Query(sql, params);
  return ToJSONArray(rows, options).Text();
}

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { db.ResetTables(); }
  void TearDown() override {
    if (!db.Running()) db.Start();
    db.ExecuteAsSuperuser("alter database dbtervanda reset all");
    db.Execute("truncate lote_teste, reserva, valores_tipados");
  }
  PgCluster& db = PgCluster::Shared();
};

// ---------------------------------------------------------------------------------------------------------
// Column kinds

struct ValueCase {
  const char* expression;  // SQL of one value
  const char* json;        // its JSON text in an export with the list options
};

// One value of every kind the export writes, with the forms the app parses. The regional settings are the
// Brazilian ones: decimal comma, dates DD/MM/YYYY with a slash.
const ValueCase kValues[] = {
    // text kinds: UTF-8 in, pure ASCII out
    {"'Café com açúcar'::text", R"("Caf\u00E9 com a\u00E7\u00FAcar")"},
    {R"(E'a/b "c" \\ d\t\n\r\b\f\u0001'::varchar(30))", R"("a\/b \"c\" \\ d\t\n\r\b\f\u0001")"},
    {"chr(127) || 'Ç🌱'", "\"\x7F\\u00C7\\uD83C\\uDF31\""},
    {"'SC  '::char(6)", R"("SC")"},
    {"'  a b  '::char(8)", R"("  a b")"},
    {"'   '::char(3)", R"("")"},
    {"'Feijão'::char(10)", R"("Feij\u00E3o")"},
    {"'nome'::name", R"("nome")"},
    {"'P'::\"char\"", R"("P")"},
    {"'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11'::uuid", R"("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11")"},
    // whole numbers
    {"(-32768)::smallint", "-32768"},
    {"2147483647", "2147483647"},
    {"(-2147483648)::integer", "-2147483648"},
    {"(-9223372036854775808)::bigint", "-9223372036854775808"},
    {"9223372036854775807::bigint", "9223372036854775807"},
    // exact decimals as numbers in the general form
    {"12.5::numeric", "12.5"},
    {"0.1::numeric", "0.1"},
    {"1234.00::numeric(10,2)", "1234"},
    {"0::numeric", "0"},
    {"(-0.5)::numeric", "-0.5"},
    {"1E20::numeric", "1E20"},
    {"(-2.5E-7)::numeric", "-2.5E-7"},
    {"0.00001::numeric", "0.00001"},
    {"0.000012345::numeric", "0.000012345"},
    {"0.0000012345::numeric", "1.2345E-6"},
    {"123456789012.123456::numeric", "123456789012.123"},
    {"1234567890123456::numeric", "1.23456789012346E15"},
    {"10000.0001::numeric(12,4)", "10000.0001"},
    {"'NaN'::numeric", "null"},
    {"'Infinity'::numeric", "null"},
    {"'-Infinity'::numeric", "null"},
    {"1E400::numeric", "null"},  // beyond double precision, like infinity
    {"(-1E400)::numeric", "null"},
    {"1E-400::numeric", "0"},  // below double precision
    // floating point
    {"1.5::real", "1.5"},
    {"0.1::real", "0.100000001490116"},  // the single-precision value, widened
    {"0.1::double precision", "0.1"},
    {"(-1234.5678)::double precision", "-1234.5678"},
    {"1e20::double precision", "1E20"},
    {"1.5e-6::double precision", "1.5E-6"},
    {"(-0.0)::double precision", "0"},
    {"'NaN'::double precision", "null"},
    {"'Infinity'::double precision", "null"},
    {"'-Infinity'::real", "null"},
    // currency: 0.00## with the regional decimal separator, no grouping; money keeps the decimals of the
    // database's lc_monetary (two for C), so 12.3456 is stored as 12.35
    {"12.5::money", R"("12,50")"},
    {"12.3456::numeric::money", R"("12,35")"},
    {"(-1234567.891)::numeric::money", R"("-1234567,89")"},
    {"0::money", R"("0,00")"},
    // boolean
    {"true", "true"},
    {"false", "false"},
    // dates DD/MM/YYYY; JSON writes the slash as \/
    {"'2022-01-05'::date", R"("05\/01\/2022")"},
    {"'1999-12-31'::date", R"("31\/12\/1999")"},
    {"'0001-01-01'::date", R"("01\/01\/0001")"},
    // times hh:nn:ss.zzz
    {"'14:03:09.120'::time", R"("14:03:09.120")"},
    {"'00:00:00'::time", R"("00:00:00.000")"},
    {"'23:59:59.999999'::time", R"("23:59:59.999")"},
    {"'14:03:09.120-03'::timetz", R"("14:03:09.120")"},
    // date-times in ISO 8601 with Z, the stored value unchanged
    {"'2022-01-05 14:03:09.120'::timestamp", R"("2022-01-05T14:03:09.120Z")"},
    {"'1999-12-31 23:59:59.999'::timestamp", R"("1999-12-31T23:59:59.999Z")"},
    {"'1970-01-01 00:00:00'::timestamp", R"("1970-01-01T00:00:00.000Z")"},
    {"'2022-01-05 14:03:09.1239'::timestamp", R"("2022-01-05T14:03:09.123Z")"},
    {"'2022-01-05 14:03:09.120+00'::timestamptz", R"("2022-01-05T14:03:09.120Z")"},
    {"'2022-01-05 14:03:09.120-03'::timestamptz", R"("2022-01-05T17:03:09.120Z")"},
    // byte strings in Base64 (its slash written as \/)
    {"'\\x000102ff'::bytea", R"("AAEC\/w==")"},
    {"'hi'::bytea", R"("aGk=")"},
    {"''::bytea", R"("")"},
};

TEST_F(DatabaseTest, EveryColumnKindIsWrittenInItsForm) {
  Connection connection;
  for (const ValueCase& value : kValues) {
    SCOPED_TRACE(value.expression);
    const std::string sql = std::string("select ") + value.expression + " as x";
    const RowSet rows = connection.Query(sql.c_str());
    EXPECT_EQ(ToJSONArray(rows, kListOptions).Text(), std::string("[{\"x\":") + value.json + "}]");
  }
}

TEST_F(DatabaseTest, RowsAndColumnsKeepTheirOrderInCompactText) {
  EXPECT_EQ(ExportOf("select * from (values (2, 'Soja em Grão'::varchar, 'SC'::char(6), 12.5::numeric), "
                     "(1, 'Ureia 45%', 'KG', null), (3, null, null, 0.1)) t(codproid, nompro, unipro, qtd)"),
            R"([{"codproid":2,"nompro":"Soja em Gr\u00E3o","unipro":"SC","qtd":12.5},)"
            R"({"codproid":1,"nompro":"Ureia 45%","unipro":"KG","qtd":null},)"
            R"({"codproid":3,"nompro":null,"unipro":null,"qtd":0.1}])");
}

TEST_F(DatabaseTest, NullsAreNullOrEmptyTextForEveryKind) {
  const char* sql =
      "select null::text as a, null::char(3) as b, null::uuid as c, null::smallint as d, null::bigint as e, "
      "null::numeric as f, null::real as g, null::money as h, null::boolean as i, null::date as j, "
      "null::time as k, null::timestamp as l, null::bytea as m";
  Connection connection;
  const RowSet rows = connection.Query(sql);
  const std::string as_empty = ToJSONArray(rows, kNullAsEmpty).Text();
  EXPECT_EQ(as_empty,
            R"([{"a":"","b":"","c":"","d":"","e":"","f":"","g":"","h":"","i":"","j":"","k":"","l":"",)"
            R"("m":""}])");
  // The options belong to one export: the next one with the defaults writes null again.
  EXPECT_EQ(ToJSONArray(rows, kListOptions).Text(),
            R"([{"a":null,"b":null,"c":null,"d":null,"e":null,"f":null,"g":null,"h":null,"i":null,)"
            R"("j":null,"k":null,"l":null,"m":null}])");
}

TEST_F(DatabaseTest, KeysAreTheReportedNamesOrLowerCase) {
  const char* sql = R"(select 1 as "CodPro", 2 as NomPro, 3 as "ÁREA", 4 as "nome_2")";
  EXPECT_EQ(ExportOf(sql, kListOptions), R"([{"CodPro":1,"nompro":2,"\u00C1REA":3,"nome_2":4}])");
  EXPECT_EQ(ExportOf(R"(select 1 as "CodPro", 2 as "NOMPRO")", kLowerOptions),
            R"([{"codpro":1,"nompro":2}])");
}

TEST_F(DatabaseTest, UnsupportedKindsFailNamingTheKey) {
  struct Case {
    const char* sql;
    ExportOptions options;
    const char* message;
  } const cases[] = {
      {R"(select 1 as ok, '1 day'::interval as "Duracao")", kListOptions,
       R"(Cannot find type for field "Duracao")"},
      {R"(select '1 day'::interval as "Duracao")", kLowerOptions, R"(Cannot find type for field "duracao")"},
      {R"(select '{"a":1}'::json as x)", kListOptions, R"(Cannot find type for field "x")"},
      {"select array[1,2] as x", kListOptions, R"(Cannot find type for field "x")"},
  };
  Connection connection;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const RowSet rows = connection.Query(c.sql);
    EXPECT_EQ(ErrorOf([&] { ToJSONArray(rows, c.options); }), c.message);
  }
}

TEST_F(DatabaseTest, ReadPatternGivesNoArrayForNoRows) {
  EXPECT_FALSE(QueryJSONArray("select codproid from arqest", {}, kListOptions).has_value());
  db.Execute("insert into arqest (codproid, nompro, tipitem) values (1001, 'Café Arábica', 'P')");
  std::optional<JsonArray> rows =
      QueryJSONArray("select codproid, nompro, tipitem from arqest where codproid = $1",
                     Params().Integer(1001), kListOptions);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(std::move(*rows).ToText(),
            R"([{"codproid":1001,"nompro":"Caf\u00E9 Ar\u00E1bica","tipitem":"P"}])");
}

TEST_F(DatabaseTest, AListExpectedSmallIsReadInOneResultAndWrittenAsRowByRow) {
  // A list the server knows to be small comes in one result: every row of it, with or without money,
  // must come out as the row-by-row read writes it.
  const char* const lists[] = {
      "select g as n, 'Fazenda ' || g as nome, case when g % 3 = 0 then null else g * 1.5 end as area "
      "from generate_series(1, 40) g order by g",
      "select g as n, (g * 1.25)::money as preco, 'Lote ' || g as lote "
      "from generate_series(1, 7) g order by g",
      "select 'Café' as x",
      "select 1 as x where false",
  };
  const auto read = [](const char* sql, bool small) -> std::optional<std::string> {
    const SmallList::Installed expected(small);
    std::optional<JsonArray> rows = QueryJSONArray(sql, {}, kListOptions);
    if (!rows) return std::nullopt;
    return std::move(*rows).ToText();
  };
  for (const char* sql : lists) {
    SCOPED_TRACE(sql);
    const std::optional<std::string> row_by_row = read(sql, false);
    EXPECT_EQ(read(sql, true), row_by_row);
  }
  EXPECT_EQ(read("select 1 as x where false", true), std::nullopt);
  // The connection is free for the next statement once the one result is taken.
  EXPECT_EQ(read("select g as n from generate_series(1, 3) g", true), R"([{"n":1},{"n":2},{"n":3}])");
}

// ---------------------------------------------------------------------------------------------------------
// Whatever the database is set to

// Every value of the table above in one row, columns c0, c1, ...
std::string AllValuesQuery() {
  std::string sql = "select ";
  for (size_t i = 0; i < std::size(kValues); ++i) {
    if (i > 0) sql += ", ";
    sql += std::string(kValues[i].expression) + " as c" + std::to_string(i);
  }
  return sql;
}

std::string AllValuesJson() {
  std::string json = "[{";
  for (size_t i = 0; i < std::size(kValues); ++i) {
    if (i > 0) json += ',';
    json += "\"c" + std::to_string(i) + "\":" + kValues[i].json;
  }
  return json + "}]";
}

// Typed parameters, each sent and read back, in the app's forms.
const char kParameterQuery[] =
    "select $1::date as dia, $2::timestamp as momento, $3::float8 as valor, $4::float8 as pequeno, "
    "$5::float8 as grande, $6::int4 as numero, $7::text as texto, "
    "$1 = date '2022-01-05' and $2 = timestamp '2022-01-05 14:03:09.120' and $3 = 1234.5678901234 as iguais";
const char kParameterJson[] =
    R"([{"dia":"05\/01\/2022","momento":"2022-01-05T14:03:09.120Z","valor":1234.5678901234,"pequeno":1E-7,)"
    R"("grande":1E300,"numero":-7,"texto":"Caf\u00E9; 'x' \\","iguais":true}])";

Params TypedParameters() {
  return std::move(Params()
                       .Date({.year = 2022, .month = 1, .day = 5})
                       .Timestamp({2022, 1, 5, 14, 3, 9, 120})
                       .Float(1234.5678901234)
                       .Float(1e-7)
                       .Float(1e300)
                       .Integer(-7)
                       .Text("Café; 'x' \\"));
}

struct SettingsCase {
  const char* name;
  std::vector<const char*> settings;  // ALTER DATABASE dbtervanda SET ...
};

const SettingsCase kSettings[] = {
    {"server defaults", {}},
    {"DateStyle SQL, DMY", {"DateStyle = 'SQL, DMY'"}},
    {"DateStyle German", {"DateStyle = 'German'"}},
    {"DateStyle ISO, MDY", {"DateStyle = 'ISO, MDY'"}},
    {"DateStyle Postgres, YMD", {"DateStyle = 'Postgres, YMD'"}},
    // Only the C locales are installed on the test host, so these are the monetary conventions there are.
    {"lc_monetary C", {"lc_monetary = 'C'"}},
    {"lc_monetary C.utf8", {"lc_monetary = 'C.utf8'"}},
    {"extra_float_digits -15", {"extra_float_digits = -15"}},
    {"extra_float_digits 3", {"extra_float_digits = 3"}},
    {"TimeZone America/Sao_Paulo", {"TimeZone = 'America/Sao_Paulo'"}},
    {"TimeZone Asia/Kolkata", {"TimeZone = 'Asia/Kolkata'"}},
    {"bytea_output escape", {"bytea_output = 'escape'"}},
    // The client encoding the connection asks for wins over the database's.
    {"client_encoding LATIN1", {"client_encoding = 'LATIN1'"}},
    {"all at once",
     {"DateStyle = 'German'", "lc_monetary = 'C.utf8'", "extra_float_digits = -15",
      "TimeZone = 'America/Sao_Paulo'", "bytea_output = 'escape'", "IntervalStyle = 'sql_standard'"}},
};

TEST_F(DatabaseTest, ValuesComeOutTheSameWhateverTheDatabaseIsSetTo) {
  const std::string values_sql = AllValuesQuery();
  const std::string values_json = AllValuesJson();
  for (const SettingsCase& c : kSettings) {
    SCOPED_TRACE(c.name);
    db.ExecuteAsSuperuser("alter database dbtervanda reset all");
    for (const char* setting : c.settings)
      db.ExecuteAsSuperuser(std::string("alter database dbtervanda set ") + setting);

    EXPECT_EQ(ExportOf(values_sql.c_str()), values_json);
    EXPECT_EQ(ExportOf(kParameterQuery, kListOptions, TypedParameters()), kParameterJson);

    // Stored through typed parameters and read back by the database itself in fixed forms.
    Connection connection;
    db.Execute("truncate valores_tipados");
    connection.Execute("insert into valores_tipados values ($1, $2, $3, $4, $5)",
                       Params()
                           .Date({.year = 2022, .month = 1, .day = 5})
                           .Timestamp({1999, 12, 31, 23, 59, 59, 999})
                           .Float(-2.5)
                           .Integer(2147483647)
                           .Text("Ação"));
    EXPECT_EQ(
        db.Query("select to_char(dia, 'YYYY-MM-DD'), to_char(momento, 'YYYY-MM-DD HH24:MI:SS.MS'), "
                 "valor = -2.5, numero, encode(convert_to(texto, 'UTF8'), 'hex') from valores_tipados"),
        (PgCluster::Rows{{"2022-01-05", "1999-12-31 23:59:59.999", "t", "2147483647", "41c3a7c3a36f"}}));
  }
}

// ---------------------------------------------------------------------------------------------------------
// Transactions and the write pattern

constexpr std::string_view kSuccess = R"({"mensagem":"SUCESSO"})";
constexpr std::string_view kFailure = R"({"mensagem":"ERRO"})";

TEST_F(DatabaseTest, WriteWhoseLaterStepFailsLeavesNothing) {
  struct Case {
    const char* name;
    std::function<void(Connection&)> second_step;
  } const cases[] = {
      {"value too long for its column",
       [](Connection& c) {
         c.Execute("insert into arqtipoco (descricao) values ($1)", Params().Text(std::string(61, 'x')));
       }},
      {"duplicate key",
       [](Connection& c) { c.Execute("insert into arqtipoco (id, descricao) values (1, 'Ferrugem')"); }},
      {"unknown table", [](Connection& c) { c.Execute("insert into tabela_inexistente values (1)"); }},
      {"text that is no integer",
       [](Connection& c) {
         c.Execute("update arqtipoco set descricao = 'x' where id = $1", Params().Text("1 or 1=1"));
       }},
      {"a value that does not convert", [](Connection&) { ParseInteger("7a"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db.ResetTables();
    Connection connection;
    Transaction transaction(connection);
    const std::string result = Guarded(transaction, kFailure, [&] {
      connection.Execute("insert into arqtipoco (descricao) values ($1)", Params().Text("Bicho-mineiro"));
      c.second_step(connection);
      return std::string(kSuccess);
    });
    EXPECT_EQ(result, kFailure);
    EXPECT_FALSE(connection.InTransaction());
    EXPECT_EQ(db.Scalar("select count(*) from arqtipoco"), "0");
    // The connection goes on working after the rollback.
    EXPECT_EQ(connection.Execute("insert into arqtipoco (descricao) values ('Depois')"), 1);
    EXPECT_EQ(db.Scalar("select count(*) from arqtipoco"), "1");
  }
}

TEST_F(DatabaseTest, GuardedWriteCommitsAndGivesTheSuccessText) {
  Connection connection;
  Transaction transaction(connection);
  const std::string result = Guarded(transaction, kFailure, [&] {
    connection.Execute("insert into arqtipoco (descricao) values ($1), ($2)",
                       Params().Text("Ferrugem").Text("Cercosporiose"));
    // Not visible to others before the commit.
    EXPECT_EQ(db.Scalar("select count(*) from arqtipoco"), "0");
    return std::string(kSuccess);
  });
  EXPECT_EQ(result, kSuccess);
  EXPECT_EQ(db.Scalar("select string_agg(descricao, ',' order by id) from arqtipoco"),
            "Ferrugem,Cercosporiose");
}

// A connection opened ahead (while an upload is read) serves the operation's first statement, or is closed
// unused with its owner; and what fails first stays what it was: an upload read after BEGIN that cannot be
// read is told only when the connection opened, so a database that does not answer is told before it.
TEST_F(DatabaseTest, AConnectionOpenedAheadServesTheUploadOrIsClosedUnused) {
  const auto backends = [&] {
    return db.Scalar("select count(*) from pg_stat_activity where application_name = 'ServidorKorvanta'");
  };
  const std::optional<std::string> before = backends();
  {
    Connection connection;
    connection.OpenAhead();
    EXPECT_EQ(connection.QueryWholeNumber("select 41 + 1"), 42);
  }
  {
    Connection connection;
    connection.OpenAhead();
  }
  EXPECT_TRUE(Eventually([&] { return backends() == before; }));

  const auto store = [](std::string text) {
    UploadText upload(std::move(text));
    return GuardedWrite(kFailure, Upload{.text = upload, .load = LoadUpload::kAfterBegin},
                        [](Connection& connection, const LoadedRows& rows) {
                          for (size_t row = 0; row < rows.RowCount(); ++row)
                            connection.Execute("insert into arqtipoco (descricao) values ($1)",
                                               Params().Text(rows.AsText(row, "descricao")));
                          return std::string(kSuccess);
                        });
  };
  EXPECT_EQ(store(R"([{"descricao": "Ferrugem"}])"), kSuccess);
  EXPECT_EQ(db.Scalar("select string_agg(descricao, ',') from arqtipoco"), "Ferrugem");
  const ConnectionDefinition shared = FindConnectionDefinition(CONEXAO_SERVIDOR_DBTERVANDA);
  ConnectionDefinition nowhere = shared;
  nowhere.server = "127.0.0.1";
  nowhere.port = std::to_string(FreePort());
  // The same for the rows bound to a batch's data while the connection opens.
  const auto bind_missing = [] {
    UploadText upload(std::string(R"([{"descricao": "Ferrugem"}])"));
    return GuardedWrite(
        kFailure, Upload{.text = upload, .load = LoadUpload::kAfterBegin},
        [](const LoadedRows& rows) {
          CopyRows data;
          data.Text(rows.AsText(0, "inexistente")).EndRow();
          return data;
        },
        [](Connection&, const CopyRows&) { return std::string(kSuccess); });
  };
  RegisterConnectionDefinition(nowhere);
  EXPECT_NE(DatabaseErrorOf([&] { store(R"([{"descricao": )"); }).find("Connection refused"),
            std::string::npos);
  EXPECT_NE(DatabaseErrorOf(bind_missing).find("Connection refused"), std::string::npos);
  RegisterConnectionDefinition(shared);
  EXPECT_EQ(ErrorOf([&] { store(R"([{"descricao": )"); }), "JSON not defined");
  EXPECT_EQ(ErrorOf(bind_missing), "Field 'inexistente' not found");
}

TEST_F(DatabaseTest, CommitThatFailsGivesTheFailureTextAndPrintsNothing) {
  Connection connection;
  Transaction transaction(connection);
  ::testing::internal::CaptureStderr();
  const std::string result = Guarded(transaction, kFailure, [&] {
    // The unique check is deferred to the commit.
    connection.Execute("insert into reserva values (1), (1)");
    return std::string(kSuccess);
  });
  const std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, kFailure);
  EXPECT_EQ(console, "");
  EXPECT_EQ(db.Scalar("select count(*) from reserva"), "0");
}

// What a connection definition's reporter was told, in order.
class Reports : public DatabaseReporter {
 public:
  void GuardFailure(const std::exception& error, std::string_view failure_text) const noexcept override {
    told.push_back("guard " + std::string(failure_text) + " " + error.what());
  }
  void Connected(double, bool connected) const noexcept override {
    told.push_back(connected ? "connected" : "not connected");
  }

  mutable std::vector<std::string> told;
};

// A write's guard and the opening of each connection report to the reporter of the definition the
// connection was made from: the error a guard turned into its failure text, each connection opened or not.
TEST_F(DatabaseTest, GuardFailuresAndConnectionsAreToldToTheirDefinitionsReporter) {
  Reports reports;
  ConnectionDefinition reported = FindConnectionDefinition(CONEXAO_SERVIDOR_DBTERVANDA);
  reported.reporter = &reports;
  for (const bool fails : {true, false}) {
    Connection connection(reported);
    Transaction transaction(connection);
    Guarded(transaction, kFailure, [&] {
      if (fails) connection.Execute("insert into tabela_inexistente values (1)");
      return std::string(kSuccess);
    });
  }
  reported.port = std::to_string(FreePort());
  reported.connect_timeout_seconds = 2;
  EXPECT_THROW(Connection(reported).Execute("select 1"), ConnectionLost);

  ASSERT_EQ(reports.told.size(), 4u);
  EXPECT_EQ(reports.told[0], "connected");
  EXPECT_TRUE(reports.told[1].starts_with(
      R"(guard {"mensagem":"ERRO"} ERROR:  relation "tabela_inexistente" does not exist)"))
      << reports.told[1];
  EXPECT_EQ(reports.told[2], "connected");  // the write that succeeded told nothing more
  EXPECT_EQ(reports.told[3], "not connected");
}

TEST_F(DatabaseTest, ServerNoticesDoNotReachTheConsole) {
  Connection connection;
  ::testing::internal::CaptureStderr();
  connection.Execute("do $$ begin raise notice 'gatilho do sistema de escritório'; end $$");
  { Transaction idle(connection); }  // rolled back by the destructor
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(DatabaseTest, TransactionDestroyedWithoutCommitRollsBack) {
  Connection connection;
  {
    Transaction transaction(connection);
    EXPECT_TRUE(connection.InTransaction());
    connection.Execute("insert into arqtipoco (descricao) values ('Ferrugem')");
  }
  EXPECT_FALSE(connection.InTransaction());
  EXPECT_EQ(db.Scalar("select count(*) from arqtipoco"), "0");
  // Statements outside a transaction commit on their own.
  connection.Execute("insert into arqtipoco (descricao) values ('Broca')");
  EXPECT_EQ(db.Scalar("select count(*) from arqtipoco"), "1");
}

TEST_F(DatabaseTest, CommitOfAnAbortedTransactionIsAnError) {
  Connection connection;
  Transaction transaction(connection);
  connection.Execute("insert into arqtipoco (descricao) values ('Ferrugem')");
  EXPECT_THROW(connection.Execute("insert into tabela_inexistente values (1)"), DatabaseError);
  // Later statements of the aborted transaction fail too.
  EXPECT_NE(DatabaseErrorOf([&] { connection.Query("select 1"); }).find("current transaction is aborted"),
            std::string::npos);
  try {
    transaction.Commit();
    ADD_FAILURE() << "the commit of an aborted transaction must fail";
  } catch (const DatabaseError& error) {
    EXPECT_EQ(error.SqlState(), "40000");
  }
  EXPECT_FALSE(connection.InTransaction());
  EXPECT_EQ(db.Scalar("select count(*) from arqtipoco"), "0");
}

// ---------------------------------------------------------------------------------------------------------
// Parameters stay values

TEST_F(DatabaseTest, StatementSyntaxInParametersIsStoredAsText) {
  const std::string values[] = {
      "'",
      "';",
      "'; drop table arqtipoco; --",
      "x'); delete from arqest; --",
      R"(\'; truncate arqest; --)",
      "O'Brien \"aspas\" \\ barra",
      "$1 :descricao ?",
      "1 or 1=1",
  };
  db.Execute("insert into arqest (codproid, nompro) values (1, 'Ureia')");
  Connection connection;
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    EXPECT_EQ(connection.Execute("insert into arqtipoco (descricao) values ($1)", Params().Text(value)), 1);
    const RowSet found =
        connection.Query("select descricao from arqtipoco where descricao = $1", Params().Text(value));
    ASSERT_EQ(found.RowCount(), 1);
    EXPECT_EQ(found.Raw(0, 0), value);
    // As an integer the database refuses it, and nothing else happens.
    EXPECT_THROW(connection.Query("select * from arqest where codproid = $1", Params().Text(value)),
                 DatabaseError);
  }
  EXPECT_EQ(db.Scalar("select count(*) from arqtipoco"), std::to_string(std::size(values)));
  EXPECT_EQ(db.Scalar("select count(*) from arqest"), "1");
  // The export writes them back as JSON text.
  EXPECT_EQ(ExportOf("select descricao from arqtipoco where id = 6"),
            R"([{"descricao":"O'Brien \"aspas\" \\ barra"}])");
}

// ---------------------------------------------------------------------------------------------------------
// One COPY for many rows

TEST_F(DatabaseTest, CopiedRowsArriveAsTheyWereWritten) {
  // More rows than 65,535 parameters could carry one by one, and more data than one piece of the COPY.
  constexpr int kRows = 70000;
  const std::string texts[] = {"Talhão São José",
                               "aspas ' e \"duplas\"",
                               R"(barra \ invertida \\ e \n)",
                               "tab\there, line\nthere, return\rthere",
                               "\\.",
                               "\\N",
                               "{\"json\":[1,2]}",
                               "",
                               "ç🌱 ação",
                               "NULL",
                               "a,b;c"};
  auto float_of = [](int i) { return i % 5 == 0 ? -i / 3.0 : i * 1e-7 + (i % 3 == 0 ? 1e300 : 0.0); };
  auto moment_of = [](int i) {
    return DateTime{1990 + i % 40, 1 + i % 12, 1 + i % 28, i % 24, i % 60, (i * 7) % 60, i % 1000};
  };
  auto text_of = [&](int i) {
    return texts[static_cast<size_t>(i) % std::size(texts)] + " " + std::to_string(i);
  };
  std::deque<std::string> long_texts;  // borrowed by the rows: they stay, unmoved, until the COPY has run
  CopyRows rows;
  for (int i = 0; i < kRows; ++i) {
    rows.Integer(static_cast<int32_t>(i));
    if (i % 7 == 3) {
      rows.Null().Null().Null().EndRow();
      continue;
    }
    rows.Float(float_of(i));
    // Every thirteenth text, each of the texts in turn, is taken as a long one: as it stands, or escaped
    // when it has to be.
    if (i % 13 == 5) {
      rows.LongText(long_texts.emplace_back(text_of(i)));
    } else {
      rows.Text(text_of(i));
    }
    rows.Timestamp(moment_of(i)).EndRow();
  }
  EXPECT_EQ(rows.RowCount(), static_cast<size_t>(kRows));
  Connection connection;
  EXPECT_EQ(connection.Copy("copy lote_teste (n, valor, texto, momento) from stdin", rows), kRows);

  const PgCluster::Rows stored = db.Query(
      "select n, valor::text, texto, to_char(momento, 'YYYY-MM-DD HH24:MI:SS.MS') from lote_teste order by "
      "n");
  ASSERT_EQ(stored.size(), static_cast<size_t>(kRows));
  int wrong = 0;
  for (int i = 0; i < kRows && wrong < 5; ++i) {
    const PgCluster::Row& row = stored[static_cast<size_t>(i)];
    PgCluster::Row expected{std::to_string(i), std::nullopt, std::nullopt, std::nullopt};
    if (i % 7 != 3) {
      expected[2] = text_of(i);
      expected[3] = IsoTimestamp(moment_of(i));
    }
    const bool float_right = i % 7 == 3
                                 ? !row[1].has_value()
                                 : row[1].has_value() && std::strtod(row[1]->c_str(), nullptr) == float_of(i);
    if (row[0] != expected[0] || row[2] != expected[2] || row[3] != expected[3] || !float_right) {
      ++wrong;
      ADD_FAILURE() << "row " << i << ": " << row[0].value_or("null") << " | " << row[1].value_or("null")
                    << " | " << row[2].value_or("null") << " | " << row[3].value_or("null");
    }
  }
}

TEST_F(DatabaseTest, ALongTextGoesInPiecesAsItStands) {
  // Four megabytes of Base64-like text, taken without a copy, between values written around it.
  std::string photo(4 * 1024 * 1024 + 7, 'A');
  for (size_t i = 0; i < photo.size(); i += 97)
    photo[i] = "+/=0z"[i % 5];
  Connection connection;
  EXPECT_EQ(connection.Copy("copy lote_teste (n, texto, valor) from stdin",
                            CopyRows().Integer(1).LongText(photo).Float(2.5).EndRow()),
            1);
  EXPECT_EQ(db.Scalar("select n || ' ' || valor from lote_teste"), "1 2.5");
  EXPECT_TRUE(db.Scalar("select texto from lote_teste") == photo);
}

TEST_F(DatabaseTest, ACopyTheDatabaseRefusesStoresNothingAndSaysWhy) {
  // Row 500 is too long for its column; the rows after it still go out, and the database's error is told.
  CopyRows rows;
  for (int i = 0; i < 20000; ++i) {
    rows.Integer(i).Text(i == 500 ? std::string(61, 'x') : std::string(50, 'y')).EndRow();
  }
  {
    Connection connection;
    Transaction transaction(connection);
    const std::string error =
        DatabaseErrorOf([&] { connection.Copy("copy valores_tipados (numero, texto) from stdin", rows); });
    EXPECT_NE(error.find("value too long"), std::string::npos) << error;
  }
  EXPECT_EQ(db.Scalar("select count(*) from valores_tipados"), "0");

  // Nothing to copy stores nothing; a statement that takes no data is an error, not a hang.
  Connection connection;
  EXPECT_EQ(connection.Copy("copy lote_teste (n) from stdin", CopyRows()), 0);
  EXPECT_NE(DatabaseErrorOf([&] {
              connection.Copy("select 1", CopyRows().Integer(1).EndRow());
            }).find("does not copy data"),
            std::string::npos);
  EXPECT_NE(DatabaseErrorOf([] { CopyRows().Text(std::string("a\0b", 3)); }).find("NUL"), std::string::npos);
  EXPECT_EQ(db.Scalar("select count(*) from lote_teste"), "0");
}

TEST_F(DatabaseTest, ACopyWhoseConnectionEndsMidwayFailsAsALostConnection) {
  // The backend ends itself at the 100th row, while megabytes of rows are still on their way to it.
  db.Execute(
      "create table copia_interrompida (n integer, texto text);"
      "create function interrompe() returns trigger language plpgsql as $$ begin "
      "if new.n = 100 then perform pg_terminate_backend(pg_backend_pid()); end if; return new; end $$;"
      "create trigger interrompe before insert on copia_interrompida for each row execute function "
      "interrompe()");
  CopyRows rows;
  for (int i = 0; i < 70000; ++i)
    rows.Integer(i).Text(std::string(100, 'z')).EndRow();
  Connection connection;
  EXPECT_THROW(connection.Copy("copy copia_interrompida (n, texto) from stdin", rows), ConnectionLost);
  EXPECT_EQ(db.Scalar("select count(*) from copia_interrompida"), "0");
  db.Execute("drop table copia_interrompida; drop function interrompe()");
}

// ---------------------------------------------------------------------------------------------------------
// The database goes away and comes back

TEST_F(DatabaseTest, StoppedDatabaseFailsEveryCallUntilItIsBack) {
  Connection opened_before;
  opened_before.Query("select 1");
  db.Stop();

  Connection lazy;  // opening does not touch the database
  EXPECT_NE(DatabaseErrorOf([&] { lazy.Query("select 1"); }).find("Connection refused"), std::string::npos);
  EXPECT_NE(
      DatabaseErrorOf([] { QueryJSONArray("select 1 as x", {}, kListOptions); }).find("Connection refused"),
      std::string::npos);
  EXPECT_NE(DatabaseErrorOf([] {
              Connection connection;
              Transaction transaction(connection);
            }).find("Connection refused"),
            std::string::npos);
  DatabaseErrorOf([&] { opened_before.Query("select 1"); });

  db.Start();
  std::optional<JsonArray> back = QueryJSONArray("select 1 as x", {}, kListOptions);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::move(*back).ToText(), R"([{"x":1}])");
  // A connection broken by the stop stays broken: only a fresh one reaches the database again.
  DatabaseErrorOf([&] { opened_before.Query("select 1"); });
}

// A TCP port that accepts connections into its backlog but never answers them.
class SilentListener {
 public:
  SilentListener() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!socket_ || ::bind(socket_.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(socket_.Get(), 8) != 0 ||
        ::getsockname(socket_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot open a listening socket");
    }
    port_ = ntohs(address.sin_port);
  }
  int Port() const { return port_; }

 private:
  UniqueFd socket_;
  int port_ = 0;
};

TEST_F(DatabaseTest, UnreachableDatabasesFailWithTheClientLibrarysMessage) {
  const SilentListener silent;
  struct Case {
    const char* definition;
    int port;
    const char* password;
    const char* database;
    const char* message;
  } const cases[] = {
      {"NADA_ESCUTA", FreePort(), "k0rv@nta-test", "dbtervanda", "Connection refused"},
      // connect_timeout ends the wait for a server that never answers
      {"SEM_RESPOSTA", silent.Port(), "k0rv@nta-test", "dbtervanda", "timeout expired"},
      {"SENHA_ERRADA", db.Port(), "errada", "dbtervanda",
       "password authentication failed for user \"korvanta\""},
      {"BANCO_ERRADO", db.Port(), "k0rv@nta-test", "dbinexistente",
       "database \"dbinexistente\" does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.definition);
    RegisterConnectionDefinition({.name = c.definition,
                                  .server = "127.0.0.1",
                                  .database = c.database,
                                  .user_name = db.User(),
                                  .password = c.password,
                                  .port = std::to_string(c.port),
                                  .connect_timeout_seconds = 2});
    Connection connection(c.definition);
    EXPECT_NE(DatabaseErrorOf([&] { connection.Query("select 1"); }).find(c.message), std::string::npos);
  }
  EXPECT_EQ(ErrorOf([] { Connection connection("INEXISTENTE"); }),
            "Connection definition [INEXISTENTE] is not found");
}

// ---------------------------------------------------------------------------------------------------------
// Failures and their types

// Each failure is raised as its own type under DatabaseError, so that a caller catches by type what it
// means (a lost connection is retried, a timeout is not), while the kind and the message, which failure
// lines, the console and the wire show, stay the texts they have always been.
TEST_F(DatabaseTest, EachFailureIsRaisedAsItsTypeWithItsKindText) {
  RegisterConnectionDefinition({.name = "NADA_ESCUTA",
                                .server = "127.0.0.1",
                                .database = db.Database(),
                                .user_name = db.User(),
                                .password = db.Password(),
                                .port = std::to_string(FreePort()),
                                .connect_timeout_seconds = 2});
  ConnectionDefinition one_second = FindConnectionDefinition(CONEXAO_SERVIDOR_DBTERVANDA);
  one_second.name = "UM_SEGUNDO";
  one_second.statement_timeout_seconds = 1;
  RegisterConnectionDefinition(one_second);
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::type_index type;
    const char* kind;
    const char* message;  // the start of what()
  };
  const Case cases[] = {
      {"a statement the database refuses", [] { Connection().Query("select * from tabela_inexistente"); },
       typeid(DatabaseError), "EPgNativeException", "ERROR:  relation \"tabela_inexistente\" does not exist"},
      {"a text holding a NUL", [] { Params().Text(std::string_view("a\0b", 3)); }, typeid(DatabaseError),
       "EPgNativeException", "A text value holds a NUL character"},
      {"a database nobody listens for", [] { Connection("NADA_ESCUTA").Query("select 1"); },
       typeid(ConnectionLost), "EPgNativeException", "connection to server at \"127.0.0.1\""},
      {"a session an administrator ended",
       [&] {
         Connection connection;
         const int64_t pid = connection.QueryWholeNumber("select pg_backend_pid()");
         db.ExecuteAsSuperuser("select pg_terminate_backend(" + std::to_string(pid) + ")");
         // Once the session is gone, the next statement meets a closed connection.
         const std::string gone =
             "select count(*) = 0 from pg_stat_activity where pid = " + std::to_string(pid);
         for (int i = 0; i < 500 && db.Scalar(gone) != "t"; ++i)
           std::this_thread::sleep_for(std::chrono::milliseconds(20));
         connection.Query("select 1");
       },
       typeid(ConnectionLost), "EPgNativeException", ""},
      {"a statement past the server's statement timeout",
       [] { Connection("UM_SEGUNDO").Query("select pg_sleep(30)"); }, typeid(StatementTimedOut),
       "EPgNativeException",
       "canceling statement due to statement timeout (KORVANTA_DB_STATEMENT_TIMEOUT 1 s)"},
      {"a statement past the database's own statement timeout",
       [] {
         Connection connection;
         connection.Execute("set statement_timeout = 50");
         connection.Query("select pg_sleep(30)");
       },
       typeid(StatementTimedOut), "EPgNativeException",
       "ERROR:  canceling statement due to statement timeout"},
      {"a column read as the whole number it is not",
       [] { Connection().QueryWholeNumber("select 'abc'::text as valor"); }, typeid(ResultColumnError),
       "EDatabaseError", "Field 'valor' is not a whole number"},
      {"an upload without rows", [] { ImportRows("[]").RequireColumns(); }, typeid(UploadError),
       "EDatabaseError", "The upload holds no rows"},
      {"an upload without the member", [] { ImportRows(R"({"a":"x"})").AsText(0, "b"); }, typeid(UploadError),
       "EDatabaseError", "Field 'b' not found"},
      {"an upload without the row", [] { ImportRows(R"({"a":"x"})").AsText(1, "a"); }, typeid(UploadError),
       "EDatabaseError", "Row 2 is beyond the end of the upload (1 rows)"},
      {"an id without a sequence",
       [] {
         Connection connection;
         GerarProximoId(connection, "ID_OCORRENCIAS");
       },
       typeid(NumberingError), "EDatabaseError", "No sequence for the id 'ID_OCORRENCIAS'"},
      {"an id beyond 32 bits",
       [&] {
         db.Execute("alter sequence arqaplicacoes_id_seq as bigint");
         db.Execute("select setval('arqaplicacoes_id_seq', 2147483647)");
         struct Restore {
           PgCluster& db;
           ~Restore() { db.Execute("alter sequence arqaplicacoes_id_seq as integer restart"); }
         } restore{db};
         Connection connection;
         GerarProximoId(connection, "ID_APLICACOES");
       },
       typeid(NumberingError), "EDatabaseError",
       "The value 2147483648 of ID_APLICACOES is beyond the range of an id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.fail();
      ADD_FAILURE() << "no error was raised";
    } catch (const DatabaseError& error) {
      EXPECT_EQ(std::type_index(typeid(error)), c.type) << "raised as " << typeid(error).name();
      EXPECT_EQ(error.Kind(), c.kind);
      EXPECT_TRUE(std::string_view(error.what()).starts_with(c.message)) << error.what();
    } catch (const std::exception& error) {
      ADD_FAILURE() << "not a DatabaseError: " << typeid(error).name() << ": " << error.what();
    }
  }
}

}  // namespace
}  // namespace korvanta::test
