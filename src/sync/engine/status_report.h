#pragma once
// The sync status report the interface polls.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/connection.h"
#include "sync/sync_status.h"
#include "utils/result.h"

namespace quorvy {

// The SyncStatusReport record: {status, last_synced_at, pending_changes, errors} in that key
// order.
nlohmann::ordered_json sync_status_report_json(std::string_view status,
                                               const std::optional<std::string>& last_synced_at,
                                               std::uint32_t pending_changes,
                                               const std::vector<std::string>& errors = {});

// The report of the engine's status now; the failure is the database error's text. While
// given-up (failed) changes are kept, the status is "error" and `errors` names them ("<path>:
// <reason>", oldest first, at most 20).
Result<nlohmann::ordered_json, std::string> sync_status_report(Database& db, SyncStatus status,
                                                               bool has_activity);

}  // namespace quorvy
