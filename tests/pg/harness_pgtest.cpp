// The test harness itself: the throwaway cluster, the schema and sample data, and the HTTP client's reading
// of answers. Every other database and server test stands on these.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <thread>

#include "support/HttpClient.h"
#include "support/PgCluster.h"
#include "support/Process.h"

namespace korvanta::test {
namespace {

struct ConnectionCloser {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};

// Connects with libpq as the given user and password; returns libpq's error text, empty on success.
std::string ConnectError(const std::string& user, const std::string& password) {
  const PgCluster& cluster = PgCluster::Shared();
  std::string conninfo = "host=127.0.0.1 port=" + std::to_string(cluster.Port()) +
                         " dbname=dbtervanda user=" + user + " connect_timeout=10";
  if (!password.empty()) conninfo += " password=" + password;
  std::unique_ptr<PGconn, ConnectionCloser> connection(PQconnectdb(conninfo.c_str()));
  if (PQstatus(connection.get()) == CONNECTION_OK) return {};
  std::string error = PQerrorMessage(connection.get());
  return error.empty() ? "failed" : error;
}

class HarnessTest : public ::testing::Test {
 protected:
  void SetUp() override { PgCluster::Shared().ResetTables(); }
  PgCluster& db = PgCluster::Shared();
};

TEST_F(HarnessTest, SchemaIsLoadedAndOwnedByTheLoginRole) {
  const auto tables = db.Scalar(
      "select string_agg(tablename, ',' order by tablename) from pg_tables "
      "where schemaname = 'public' and tableowner = 'korvanta'");
  EXPECT_EQ(
      tables,
      "arqaplicacaoitens,arqaplicacaotalhao,arqaplicacoes,arqcencus,arqcicloprod,arqdep,arqest,arqfun,"
      "arqlotes,arqlotesciclo,arqmovdep,arqregoco,arqregoco_img,arqtipoco,arqusuarios,compeso_arqsafras,"
      "compeso_fazendas,monacessomobile,tblogacessos");
  // The posting id is drawn from this sequence, which belongs to the column (so a reset restarts it).
  EXPECT_EQ(db.Scalar("select pg_get_serial_sequence('arqaplicacoes', 'id')"), "public.arqaplicacoes_id_seq");
  EXPECT_EQ(db.Scalar("select nextval('arqaplicacoes_id_seq')"), "1");
}

TEST_F(HarnessTest, LoginRoleNeedsItsPassword) {
  EXPECT_EQ(ConnectError(db.User(), db.Password()), "");
  EXPECT_NE(ConnectError(db.User(), "wrong"), "");
  EXPECT_NE(ConnectError(db.User(), ""), "");
  EXPECT_NE(ConnectError("postgres", "wrong"), "");
  EXPECT_NE(ConnectError("nobody", db.Password()), "");
}

TEST_F(HarnessTest, StatementsTakeParametersAndReportErrors) {
  db.Execute("insert into arqtipoco (descricao) values ($1), ($2)", {"Ferrugem", std::nullopt});
  const auto rows = db.Query("select id, descricao from arqtipoco order by id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (PgCluster::Row{"1", "Ferrugem"}));
  EXPECT_EQ(rows[1], (PgCluster::Row{"2", std::nullopt}));
  EXPECT_EQ(db.Scalar("select $1::text || ' ' || $2::text", {"São", "João"}), "São João");

  try {
    db.Execute("insert into tabela_inexistente values (1)");
    ADD_FAILURE() << "an unknown table must throw";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("tabela_inexistente"), std::string::npos) << error.what();
  }
  EXPECT_THROW(db.Scalar("select 1 where false"), std::runtime_error);
}

TEST_F(HarnessTest, ResetTablesEmptiesEveryTableAndRestartsIds) {
  db.LoadSample(kPasswordOffset);
  db.Execute("select nextval('arqaplicacoes_id_seq')");
  db.ResetTables();
  EXPECT_EQ(db.Scalar("select count(*) from arqusuarios"), "0");
  EXPECT_EQ(db.Scalar("select count(*) from arqaplicacaoitens"), "0");
  EXPECT_EQ(db.Scalar("select nextval('arqaplicacoes_id_seq')"), "1");
  EXPECT_EQ(db.Scalar("insert into arqregoco (obs) values ('x') returning id"), "1");
}

TEST_F(HarnessTest, SampleDataLoads) {
  db.LoadSample(kPasswordOffset);
  // "1234" with every character code moved up by 7.
  EXPECT_EQ(db.Scalar("select senusu from arqusuarios where codusu = 1"), "89:;");
  EXPECT_EQ(db.Scalar("select senusu from arqusuarios where codusu = 4"), "jhmð");  // "café"
  EXPECT_EQ(db.Scalar("select acessomobile from arqusuarios where codusu = 2"), "N");
  EXPECT_EQ(db.Scalar("select nomfazenda from compeso_fazendas where numcompeso = 1"), "Fazenda São João");
  EXPECT_EQ(db.Scalar("select count(*) >= 40 from arqest"), "t");
  EXPECT_EQ(db.Scalar("select count(*) from compeso_arqsafras "
                      "where extract(year from datini) <> extract(year from datfin)"),
            "1");
  EXPECT_EQ(db.Scalar("select count(*) from arqdep"), "3");
  // Product 3006 has movements, but their sum is null.
  EXPECT_EQ(db.Scalar("select count(*)::text || '/' || coalesce(sum(qtdmov)::text, 'null') from arqmovdep "
                      "where codproid = 3006"),
            "2/null");
  EXPECT_EQ(db.Scalar("select count(*) from arqaplicacaoitens where idlan = 1"), "2");
  EXPECT_EQ(db.Scalar("select count(*) from arqaplicacaotalhao where idlan = 1"), "2");
  // Ids given explicitly in the sample are behind every generator.
  EXPECT_EQ(db.Scalar("select nextval('arqaplicacoes_id_seq')"), "3");
  EXPECT_EQ(db.Scalar("insert into arqregoco (obs) values ('nova') returning id"), "5");

  // Another offset gives other stored passwords; loading again starts from empty tables.
  db.LoadSample(3);
  EXPECT_EQ(db.Scalar("select senusu from arqusuarios where codusu = 1"), "4567");
  EXPECT_EQ(db.Scalar("select count(*) from arqregoco"), "4");
}

TEST_F(HarnessTest, SuperuserSettingsReachLaterConnections) {
  db.ExecuteAsSuperuser("alter database dbtervanda set datestyle = 'SQL, DMY'");
  EXPECT_EQ(db.Scalar("select date '2022-01-05'::text"), "05/01/2022");
  db.ExecuteAsSuperuser("alter database dbtervanda reset datestyle");
  EXPECT_EQ(db.Scalar("select date '2022-01-05'::text"), "2022-01-05");
}

TEST_F(HarnessTest, ReloadSchemaRestoresDroppedTables) {
  db.Execute("drop table arqregoco_img; alter table arqregoco drop column obs");
  db.ReloadSchema();
  EXPECT_EQ(db.Scalar("select count(*) from arqregoco_img"), "0");
  EXPECT_EQ(db.Scalar("select count(obs) from arqregoco"), "0");
}

TEST_F(HarnessTest, StopAndStartKeepTheData) {
  db.Execute("insert into arqdep (coddep, nomdep) values (7, 'Depósito Sul')");
  db.Stop();
  EXPECT_FALSE(db.Running());
  EXPECT_NE(ConnectError(db.User(), db.Password()), "");
  EXPECT_THROW(db.Execute("select 1"), std::runtime_error);
  db.Start();
  EXPECT_TRUE(db.Running());
  EXPECT_EQ(db.Scalar("select nomdep from arqdep where coddep = 7"), "Depósito Sul");
}

// A one-shot HTTP peer on 127.0.0.1: accepts one connection, reads the request head, writes `answer` and
// closes. Only the client's reading of answers is under test here.
class OneShotPeer {
 public:
  explicit OneShotPeer(std::string answer) : answer_(std::move(answer)) {
    listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.Get(), 1) != 0 ||
        ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~OneShotPeer() {
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return port_; }
  // The request head it received (once it has answered).
  std::string Request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void Serve() {
    UniqueFd connection(::accept(listener_.Get(), nullptr, nullptr));
    char buffer[4096];
    while (request_.find("\r\n\r\n") == std::string::npos) {
      ssize_t count = ::recv(connection.Get(), buffer, sizeof buffer, 0);
      if (count <= 0) break;
      request_.append(buffer, static_cast<std::size_t>(count));
    }
    ::send(connection.Get(), answer_.data(), answer_.size(), MSG_NOSIGNAL);
  }

  std::string answer_;
  std::string request_;
  UniqueFd listener_;
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpClientTest, SendsCredentialsAndReadsTheAnswer) {
  OneShotPeer peer(
      "HTTP/1.1 405 Method not allowed\r\nConnection: close\r\ncontent-type: text/html; charset=utf-8\r\n"
      "Content-Length: 18\r\n\r\nMethod Not Allowed");
  const HttpResponse answer = Post(peer.Port(), "/v1/index", "{}");
  const std::string request = peer.Request();
  EXPECT_TRUE(request.starts_with("POST /v1/index HTTP/1.1\r\n")) << request;
  // "app:s3nh@Forte" in Base64
  EXPECT_NE(request.find("\r\nAuthorization: Basic YXBwOnMzbmhARm9ydGU=\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("\r\nContent-Length: 2\r\n"), std::string::npos) << request;

  EXPECT_EQ(answer.status, 405);
  EXPECT_EQ(answer.reason, "Method not allowed");
  EXPECT_EQ(answer.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(answer.Header("connection"), "close");
  EXPECT_EQ(answer.Header("WWW-Authenticate"), std::nullopt);
  EXPECT_EQ(answer.body, "Method Not Allowed");
}

TEST(HttpClientTest, LeavesCredentialsOutWhenTold) {
  OneShotPeer peer("HTTP/1.1 401 Unauthorized\r\n\r\n");
  Get(peer.Port(), "/v1/fazenda", {}, Auth::kNone);
  EXPECT_EQ(peer.Request().find("Authorization"), std::string::npos);

  OneShotPeer own("HTTP/1.1 401 Unauthorized\r\n\r\n");
  Get(own.Port(), "/v1/fazenda", {{"authorization", "Bearer abc"}});
  const std::string request = own.Request();
  EXPECT_NE(request.find("authorization: Bearer abc"), std::string::npos) << request;
  EXPECT_EQ(request.find("Basic"), std::string::npos) << request;
}

TEST(HttpClientTest, DecodesChunkedBodies) {
  OneShotPeer peer(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n[{\"a\r\n6;x=y\r\n\":1}]\n\r\n0\r\n\r\n");
  EXPECT_EQ(Get(peer.Port(), "/").body, "[{\"a\":1}]\n");
}

TEST(HttpClientTest, RefusesAnswersWithoutHeaderBlock) {
  EXPECT_THROW(Parse("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"), std::runtime_error);
  EXPECT_THROW(Parse("<html>\r\n\r\n"), std::runtime_error);
}

std::string Compress(const std::string& text, int window_bits) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string output(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(output.data());
  stream.avail_out = static_cast<uInt>(output.size());
  deflate(&stream, Z_FINISH);
  output.resize(stream.total_out);
  deflateEnd(&stream);
  return output;
}

TEST(HttpClientTest, InflatesRawDeflateAndGzip) {
  std::string text;
  for (int i = 0; i < 2000; ++i)
    text += "{\"nompro\":\"Caf\\u00e9 " + std::to_string(i) + "\"},";
  EXPECT_EQ(Inflate(Compress(text, -15)), text);
  EXPECT_EQ(Gunzip(Compress(text, 16 + 15)), text);
  // The other form, or a cut stream, is refused.
  EXPECT_THROW(Inflate(Compress(text, 16 + 15)), std::runtime_error);
  EXPECT_THROW(Gunzip(Compress(text, -15)), std::runtime_error);
  const std::string gzip = Compress(text, 16 + 15);
  EXPECT_THROW(Gunzip(gzip.substr(0, gzip.size() / 2)), std::runtime_error);
}

}  // namespace
}  // namespace korvanta::test
