#include "db/ConnectionDefinition.h"

#include <libpq-fe.h>

#include <chrono>
#include <utility>
#include <vector>

#include "db/DatabaseError.h"

namespace korvanta {

namespace {

std::vector<ConnectionDefinition>& Definitions() {
  static std::vector<ConnectionDefinition> definitions;
  return definitions;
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
  PgConn connection(PQconnectdbParams(keys.data(), values.data(), 0));
  const bool connected = connection && PQstatus(connection.get()) == CONNECTION_OK;
  if (definition.reporter != nullptr)
    definition.reporter->Connected(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), connected);
  if (!connection) throw DatabaseError("out of memory connecting to the database", "");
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
