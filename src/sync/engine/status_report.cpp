#include "sync/engine/status_report.h"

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

}  // namespace

nlohmann::ordered_json sync_status_report_json(std::string_view status,
                                               const std::optional<std::string>& last_synced_at,
                                               std::uint32_t pending_changes) {
    nlohmann::ordered_json report = nlohmann::ordered_json::object();
    report["status"] = status;
    report["last_synced_at"] = last_synced_at ? nlohmann::ordered_json(*last_synced_at) : nullptr;
    report["pending_changes"] = pending_changes;
    report["errors"] = nlohmann::ordered_json::array();
    return report;
}

Result<nlohmann::ordered_json, std::string> sync_status_report(Database& db, SyncStatus status,
                                                               bool has_activity) {
    auto pending = db.count_pending_changes();
    if (!pending) return make_unexpected(pending.error().to_string());
    auto cursor = db.get_setting("last_synced_at");
    if (!cursor) return make_unexpected(cursor.error().to_string());
    return sync_status_report_json(status_text(status, has_activity), *cursor,
                                   static_cast<std::uint32_t>(*pending));
}

}  // namespace quorvy
