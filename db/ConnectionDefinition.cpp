#include "db/ConnectionDefinition.h"

#include <libpq-fe.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/WorkWaiter.h"
#include "db/DatabaseError.h"

namespace korvanta {

namespace {

std::vector<ConnectionDefinition>& Definitions() {
  static std::vector<ConnectionDefinition> definitions;
  return definitions;
}

enum class Completion { kOpen, kFailed, kTimedOut };

// Takes a connection started with PQconnectStartParams to its end, waiting for its socket the way the
// work of this thread waits (on a worker it blocks; on the event loop the loop goes on meanwhile), at most
// `timeout_seconds` (0: no limit).
Completion Complete(PGconn* connection, int timeout_seconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = timeout_seconds > 0 ? Clock::now() + std::chrono::seconds(timeout_seconds)
                                            : Clock::time_point::max();
  PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
  while (PQstatus(connection) != CONNECTION_BAD) {
    if (polling == PGRES_POLLING_OK) return Completion::kOpen;
    if (polling == PGRES_POLLING_FAILED) return Completion::kFailed;
    int timeout = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Completion::kTimedOut;
      timeout = static_cast<int>(left);
    }
    const int ready = WorkWaiter::Socket(PQsocket(connection), polling == PGRES_POLLING_WRITING, timeout);
    if (ready == 0) return Completion::kTimedOut;
    if (ready < 0 && errno != EINTR) return Completion::kFailed;
    polling = PQconnectPoll(connection);
  }
  return Completion::kFailed;
}

// What the client library says of a server that did not answer within the connect timeout.
std::string TimedOutMessage(PGconn* connection) {
  const std::string host = PQhost(connection);
  const std::string address = PQhostaddr(connection) != nullptr ? PQhostaddr(connection) : "";
  const std::string port = PQport(connection);
  if (!host.empty() && host.front() == '/')
    return "connection to server on socket \"" + host + "/.s.PGSQL." + port + "\" failed: timeout expired";
  const std::string shown = address.empty() || address == host ? "\"" + host + "\"" : "\"" + host + "\" (" + address + ")";
  return "connection to server at " + shown + ", port " + port + " failed: timeout expired";
}

}  // namespace

void RegisterConnectionDefinition(ConnectionDefinition definition) {
  for (ConnectionDefinition& existing : Definitions()) {
    if (existing.name == definition.name) {
      existing = std::move(definition);
      return;
    }
  }
  Definitions().push_back(std::move(definition));
}

const ConnectionDefinition& FindConnectionDefinition(std::string_view name) {
  for (const ConnectionDefinition& definition : Definitions())
    if (definition.name == name) return definition;
  throw Error("EFDException", "Connection definition [" + std::string(name) + "] is not found");
}

PgConn OpenConnection(const ConnectionDefinition& definition) {
  const std::string timeout =
      definition.connect_timeout_seconds > 0 ? std::to_string(definition.connect_timeout_seconds) : "";
  std::vector<const char*> keys, values;
  auto set = [&](const char* key, const std::string& value) {
    if (value.empty()) return;  // the client library's default
    keys.push_back(key);
    values.push_back(value.c_str());
  };
  set("host", definition.server);
  set("port", definition.port);
  set("dbname", definition.database);
  set("user", definition.user_name);
  set("password", definition.password);
  set("connect_timeout", timeout);
  // A database that vanishes (a host gone, a cable pulled) is noticed within about a minute.
  for (const auto& [key, value] : {std::pair{"keepalives", "1"},
                                   {"keepalives_idle", "30"},
                                   {"keepalives_interval", "10"},
                                   {"keepalives_count", "3"},
                                   {"client_encoding", "UTF8"},
                                   {"application_name", "ServidorKorvanta"}}) {
    keys.push_back(key);
    values.push_back(value);
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  PgConn connection(PQconnectStartParams(keys.data(), values.data(), 0));
  const Completion completion =
      connection ? Complete(connection.get(), definition.connect_timeout_seconds) : Completion::kFailed;
  const bool connected = completion == Completion::kOpen;
  if (definition.reporter != nullptr)
    definition.reporter->Connected(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), connected);
  if (!connection) throw DatabaseError("out of memory connecting to the database", "");
  if (completion == Completion::kTimedOut) throw ConnectionLost(TimedOutMessage(connection.get()), "08001");
  if (!connected) throw ConnectionLost(ClientMessage(connection.get()), "08001");
  // Server notices and warnings (a trigger's RAISE NOTICE) would go to the console: drop them.
  PQsetNoticeProcessor(
      connection.get(), [](void*, const char*) {}, nullptr);
  // Sending does not block either: a large parameter (a photo) goes out as the socket takes it, within the
  // statement's deadline.
  PQsetnonblocking(connection.get(), 1);
  return connection;
}

}  // namespace korvanta
