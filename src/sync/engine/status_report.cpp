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

Result<nlohmann::ordered_json, std::string> sync_status_report(Database& db, SyncStatus status,
                                                               bool has_activity) {
    auto pending = db.count_pending_changes();
    if (!pending) return make_unexpected(pending.error().to_string());
    auto cursor = db.get_setting("last_synced_at");
    if (!cursor) return make_unexpected(cursor.error().to_string());
    nlohmann::ordered_json report;
    report["status"] = status_text(status, has_activity);
    report["last_synced_at"] = *cursor ? nlohmann::ordered_json(**cursor) : nullptr;
    report["pending_changes"] = static_cast<std::uint32_t>(*pending);
    report["errors"] = nlohmann::ordered_json::array();
    return report;
}

}  // namespace quorvy
