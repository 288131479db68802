#pragma once
// Schema migrations and the default settings, both run by open_database at every start.
#include "database/connection.h"

namespace quorvy {

// Applies every migration not yet recorded in _migrations, in order.
DbResult<void> run_migrations(Database& db);

// Logs a warning naming the file and every name in _migrations that this version does not know
// (the database was migrated by a newer version). run_migrations ends with it.
void warn_of_unknown_migrations(Database& db);

// Creates the indexes that are not part of any recorded migration (IF NOT EXISTS, so a start
// that finds them changes nothing). Runs after run_migrations, which creates their tables.
DbResult<void> create_lookup_indexes(Database& db);

// Inserts the six default settings that have no row yet; existing values stay.
DbResult<void> seed_default_settings(Database& db);

}  // namespace quorvy
