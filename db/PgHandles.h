#pragma once

#include <memory>

struct pg_conn;
struct pg_result;

namespace korvanta {

// Owners of libpq's handles: a result is cleared and a connection closed when its owner goes.
struct PgResultDeleter {
  void operator()(pg_result* result) const noexcept;
};
struct PgConnDeleter {
  void operator()(pg_conn* connection) const noexcept;
};
using PgResult = std::unique_ptr<pg_result, PgResultDeleter>;
using PgConn = std::unique_ptr<pg_conn, PgConnDeleter>;

}  // namespace korvanta
