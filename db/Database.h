#pragma once

// The database layer a service works with, in one include: connection definitions, parameters, row sets,
// connections with their transactions, the pool of kept connections, and the errors they raise.

#include "db/Connection.h"
#include "db/ConnectionDefinition.h"
#include "db/ConnectionPool.h"
#include "db/DatabaseError.h"
#include "db/Params.h"
#include "db/PgHandles.h"
#include "db/RowSet.h"
