#pragma once
// Schema migrations and the default settings, both run by open_database at every start.
#include "database/connection.h"

namespace quorvy {

// Applies every migration not yet recorded in _migrations, in order.
DbResult<void> run_migrations(Database& db);

// Inserts the six default settings that have no row yet; existing values stay.
DbResult<void> seed_default_settings(Database& db);

}  // namespace quorvy
