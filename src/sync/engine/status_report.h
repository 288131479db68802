#pragma once
// The sync status report the interface polls.
#include <string>

#include <nlohmann/json.hpp>

#include "database/connection.h"
#include "sync/sync_status.h"
#include "utils/result.h"

namespace quorvy {

// {status, last_synced_at, pending_changes, errors} in that key order; the failure is the
// database error's text.
Result<nlohmann::ordered_json, std::string> sync_status_report(Database& db, SyncStatus status,
                                                               bool has_activity);

}  // namespace quorvy
