#pragma once
// The check at open that the file holds the tables and columns this version works with. The
// migrations record what they applied, so a table dropped since (by hand, by another program, by
// a damaged copy) would otherwise only show up later as a failing statement in the middle of a
// sync.
#include <sqlite3.h>

#include <string>

#include "database/db_error.h"

namespace quorvy {

// Fails naming `file` and the first table or column that is missing.
DbResult<void> check_schema(sqlite3* connection, const std::string& file);

}  // namespace quorvy
