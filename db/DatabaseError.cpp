/*
 * Turns libpq's reports of failure into the data layer's exceptions. ThrowResultError copies the
 * message and diagnostic fields out of a result and passes them to DatabaseError::Raise, which
 * chooses the class from the SQLSTATE alone.
 */
#include "db/DatabaseError.h"

#include <libpq-fe.h>

#include <utility>

namespace korvanta {

namespace {

std::string TrimmedMessage(const char* message) {
  std::string text = message == nullptr ? std::string() : std::string(message);
  // Strips every trailing newline and blank, so "no route \n" gives "no route"; inner line breaks
  // stay.
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  return text;
}

}  // namespace

void DatabaseError::Raise(const std::string& message, std::string sqlstate, std::string table,
                          std::string column, std::string constraint) {
  // "57P01" matches here, while "57014" does not and reaches the next test; an empty SQLSTATE
  // falls through to plain DatabaseError.
  if (sqlstate.starts_with("08") || sqlstate.starts_with("57P"))
    throw ConnectionLost(message, std::move(sqlstate), std::move(table), std::move(column),
                         std::move(constraint));
  if (sqlstate == "57014")
    throw StatementTimedOut(message, std::move(table), std::move(column), std::move(constraint));
  throw DatabaseError(message, std::move(sqlstate), std::move(table), std::move(column),
                      std::move(constraint));
}

void RefuseNul(std::string_view value) {
  if (value.find('\0') != std::string_view::npos)
    throw DatabaseError("A text value holds a NUL character, which the database cannot store", "22021");
}

std::string ClientMessage(const pg_conn* connection) {
  return TrimmedMessage(connection != nullptr ? PQerrorMessage(connection) : "no connection");
}

void ThrowResultError(const pg_result* result, const pg_conn* connection) {
  std::string message = TrimmedMessage(result != nullptr ? PQresultErrorMessage(result) : "");
  // A null result leaves the message empty, so the connection's text stands in.
  if (message.empty()) message = TrimmedMessage(PQerrorMessage(connection));
  auto field = [result](int code) -> std::string {
    // libpq returns null for a field the error lacks; the others belong to the result, hence the
    // copy into a string.
    const char* value = result != nullptr ? PQresultErrorField(result, code) : nullptr;
    return value != nullptr ? value : "";
  };
  DatabaseError::Raise(message, field(PG_DIAG_SQLSTATE), field(PG_DIAG_TABLE_NAME),
                       field(PG_DIAG_COLUMN_NAME), field(PG_DIAG_CONSTRAINT_NAME));
}

}  // namespace korvanta
