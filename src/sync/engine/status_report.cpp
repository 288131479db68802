#include "sync/engine/status_report.h"

#include <fmt/format.h>

namespace quorvy {
namespace {

const char* status_text(SyncStatus status, bool has_activity) {
    switch (status) {
        case SyncStatus::Offline:
            return "offline";
        case SyncStatus::Error:
            return "error";
        case SyncStatus::Idle:
        case SyncStatus::Syncing:
            return has_activity ? "syncing" : "idle";
    }
    return "idle";
}

// How many given-up changes the report names; the page shows a short list.
constexpr std::int64_t kReportedFailures = 20;

// "<path>: <reason>", or whichever of the two is known.
std::string failure_text(const ChangeQueueEntry& row) {
    std::string reason = row.error.value_or(fmt::format("{} given up", to_text(row.operation)));
    const auto& where = row.local_path ? row.local_path : row.entity_id;
    if (!where || where->empty()) return reason;
    return fmt::format("{}: {}", *where, reason);
}

}  // namespace

nlohmann::ordered_json sync_status_report_json(std::string_view status,
                                               const std::optional<std::string>& last_synced_at,
                                               std::uint32_t pending_changes,
                                               const std::vector<std::string>& errors) {
    nlohmann::ordered_json report = nlohmann::ordered_json::object();
    report["status"] = status;
    report["last_synced_at"] = last_synced_at ? nlohmann::ordered_json(*last_synced_at) : nullptr;
    report["pending_changes"] = pending_changes;
    report["errors"] = nlohmann::ordered_json::array();
    for (const std::string& error : errors) report["errors"].push_back(error);
    return report;
}

Result<nlohmann::ordered_json, std::string> sync_status_report(Database& db, SyncStatus status,
                                                               bool has_activity) {
    auto pending = db.count_pending_changes();
    if (!pending) return make_unexpected(pending.error().to_string());
    auto cursor = db.get_setting("last_synced_at");
    if (!cursor) return make_unexpected(cursor.error().to_string());
    auto failed = db.list_failed_changes(kReportedFailures);
    if (!failed) return make_unexpected(failed.error().to_string());
    std::vector<std::string> errors;
    for (const ChangeQueueEntry& row : *failed) errors.push_back(failure_text(row));
    // A change that was given up is not synced: the page says so until the user clears the
    // history or the change goes through after all.
    const char* text = errors.empty() ? status_text(status, has_activity) : "error";
    return sync_status_report_json(text, *cursor, static_cast<std::uint32_t>(*pending), errors);
}

}  // namespace quorvy
