#pragma once

#include <string>
#include <string_view>

#include "common/Error.h"

struct pg_conn;
struct pg_result;

namespace korvanta {

// Every error of the data layer. Those the database or the client library reports carry the SQLSTATE and
// the names of the table, column and constraint involved (kind "EPgNativeException"); those the layer
// raises about the data it is handed or reads have no SQLSTATE (kind "EDatabaseError").
class DatabaseError : public Error {
 public:
  // A reported error of a statement; Raise picks the class its SQLSTATE stands for.
  DatabaseError(const std::string& message, std::string sqlstate, std::string table = {},
                std::string column = {}, std::string constraint = {})
      : Error(kReportedKind, message) {
    names_.sqlstate = std::move(sqlstate);
    names_.table = std::move(table);
    names_.column = std::move(column);
    names_.constraint = std::move(constraint);
  }
  const std::string& SqlState() const noexcept { return names_.sqlstate; }

  // Throws the reported error of `sqlstate`'s class: ConnectionLost, StatementTimedOut or DatabaseError.
  [[noreturn]] static void Raise(const std::string& message, std::string sqlstate, std::string table = {},
                                 std::string column = {}, std::string constraint = {});

 protected:
  static constexpr const char kReportedKind[] = "EPgNativeException";
  // An error of the layer about data, without a SQLSTATE.
  explicit DatabaseError(const std::string& message) : Error("EDatabaseError", message) {}
};

// The connection is gone or never came (SQLSTATE class 08, connection exception, and every 57P code: the
// server shutting down, an administrator's termination): the statement was not at fault.
class ConnectionLost : public DatabaseError {
 public:
  ConnectionLost(const std::string& message, std::string sqlstate, std::string table = {},
                 std::string column = {}, std::string constraint = {})
      : DatabaseError(message, std::move(sqlstate), std::move(table), std::move(column),
                      std::move(constraint)) {}
};

// The statement ran out of time and was cancelled (57014, query canceled).
class StatementTimedOut : public DatabaseError {
 public:
  StatementTimedOut(const std::string& message, std::string table = {}, std::string column = {},
                    std::string constraint = {})
      : DatabaseError(message, "57014", std::move(table), std::move(column), std::move(constraint)) {}
};

// A result column read as what it does not hold (a whole number from a column that holds none).
class ResultColumnError : public DatabaseError {
 public:
  explicit ResultColumnError(const std::string& message) : DatabaseError(message) {}
};

// An upload whose rows cannot be read as asked: it holds no rows, or lacks the member or the row asked for.
class UploadError : public DatabaseError {
 public:
  explicit UploadError(const std::string& message) : DatabaseError(message) {}
};

// An id that cannot be drawn: a name without a sequence, or a value beyond the range of an id.
class NumberingError : public DatabaseError {
 public:
  explicit NumberingError(const std::string& message) : DatabaseError(message) {}
};

// Refuses a text value that holds a NUL character: it would cut the value short on its way, and the database
// cannot store one anyway, so the value is refused whole.
void RefuseNul(std::string_view value);

// The client library's last message on `connection` without its line end ("no connection" without one).
std::string ClientMessage(const pg_conn* connection);

// Throws the error a failed `result` reports (see DatabaseError::Raise), with its SQLSTATE and the names of
// the table, column and constraint; the message is the connection's when the result has none.
[[noreturn]] void ThrowResultError(const pg_result* result, const pg_conn* connection);

}  // namespace korvanta
