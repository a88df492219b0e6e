#pragma once

#include <string>
#include <string_view>

#include "common/MemoryAccount.h"
#include "db/DatabaseReporter.h"
#include "db/PgHandles.h"

namespace korvanta {

// The one named set of connection parameters every service operation connects with.
inline constexpr std::string_view CONEXAO_SERVIDOR_DBTERVANDA = "CONEXAO_SERVIDOR_DBTERVANDA";

// Start-up fills every field from the deployment's settings, where their defaults are written; a field left
// as it is here means the client library's default or no bound.
struct ConnectionDefinition {
  std::string name;
  std::string server;    // host; empty: the client library's default
  std::string database;  // empty: the client library's default
  std::string user_name;
  std::string password;
  std::string port;                 // empty: the client library's default
  int connect_timeout_seconds = 0;  // 0: as long as the client library waits
  // How long one statement may run (waiting on a lock included) before it is cancelled; 0: no bound.
  int statement_timeout_seconds = 0;
  // The account that counts the rows its statements fetch against the memory budget; none: uncounted.
  MemoryAccount* memory = nullptr;
  // Where its connections' opening times and its writes' guard failures are reported; none: nowhere.
  const DatabaseReporter* reporter = nullptr;
};

// Registers `definition` under its name, replacing an earlier one. Called at start-up before any request
// can run; read-only afterwards.
void RegisterConnectionDefinition(ConnectionDefinition definition);
const ConnectionDefinition& FindConnectionDefinition(std::string_view name);

// A new database connection made from `definition`, ready for statements that do not block (with
// keepalives, UTF-8, the server's application name, and the database's notices dropped); the time it took
// is reported to the definition's reporter. Throws DatabaseError when it does not open.
PgConn OpenConnection(const ConnectionDefinition& definition);

}  // namespace korvanta
