/*
 * Releases libpq's handles through libpq's own calls, keeping its header out of PgHandles.h.
 */
#include "db/PgHandles.h"

#include <libpq-fe.h>

namespace korvanta {

void PgResultDeleter::operator()(pg_result* result) const noexcept {
  PQclear(result);
}

void PgConnDeleter::operator()(pg_conn* connection) const noexcept {
  PQfinish(connection);
}

}  // namespace korvanta
