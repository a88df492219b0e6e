#pragma once

#include <string>

#include "common/Error.h"

struct pg_conn;
struct pg_result;

namespace korvanta {

// An error reported by the database or the client library.
class DatabaseError : public Error {
 public:
  DatabaseError(const std::string& message, std::string sqlstate, std::string table = {},
                std::string column = {}, std::string constraint = {})
      : Error("EPgNativeException", message) {
    names_.sqlstate = std::move(sqlstate);
    names_.table = std::move(table);
    names_.column = std::move(column);
    names_.constraint = std::move(constraint);
  }
  const std::string& SqlState() const noexcept { return names_.sqlstate; }
};

// The client library's last message on `connection` without its line end ("no connection" without one).
std::string ClientMessage(const pg_conn* connection);

// Throws the DatabaseError a failed `result` reports, with its SQLSTATE and the names of the table, column
// and constraint; the message is the connection's when the result has none (or there is no result).
[[noreturn]] void ThrowResultError(const pg_result* result, const pg_conn* connection);

}  // namespace korvanta
