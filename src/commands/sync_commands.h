#pragma once
// The sync family's commands. update_tray_icon shows the sync status that the page reports as
// the tray's icon and tooltip.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_registry.h"
#include "database/models.h"
#include "utils/result.h"

namespace quorvy {
class Tray;
}

namespace quorvy::commands {

// The tray "main"; null (or a tray that does not exist yet) before the set-up has created it.
using TrayLookup = std::function<Tray*()>;

// The four statuses the page reports: "idle", "syncing", "offline", "error" (exactly).
bool is_tray_status(std::string_view status);

// "syncing", "offline" and "error" draw the status disc in their colour, "idle" shows the
// application icon; then the tooltip of that status. Any other text fails with "Invalid tray
// status: {}" (cut short) and changes nothing. Nothing happens without a tray. The failure is
// the tray's text; after an icon failure the tooltip is left as it was.
Result<void, std::string> update_tray_icon(Tray* tray, const std::string& status);

// update_tray_icon, which works without the application state.
void register_tray_icon_command(CommandRegistry& registry, TrayLookup tray);

// trigger_sync, get_sync_status, get_recent_activity, get_pending_changes_detail,
// clear_activity_history, initialize_drive, get_pending_conflicts and resolve_conflict.
void register_sync_commands(CommandRegistry& registry);

// The bodies, as the registry runs them.

// One sync run, waited for: "Unauthenticated" without a token in memory or in the credential
// store (no request is made); otherwise the run's error text ("Already syncing", "Offline",...).
Result<void, std::string> trigger_sync(AppState& state);
// SyncStatusReport {status, last_synced_at, pending_changes, errors}; the failure is the
// database's text.
CommandResult get_sync_status(AppState& state);
// RecentActivity {items}: the completed changes, newest first, at most `limit` (50).
CommandResult get_recent_activity(AppState& state, std::optional<std::uint32_t> limit);
// The pending changes, oldest first.
CommandResult get_pending_changes_detail(AppState& state);
Result<void, std::string> clear_activity_history(AppState& state);
// The drive folder's root structure; answers the folder's path.
CommandResult initialize_drive(AppState& state);
CommandResult get_pending_conflicts(AppState& state);
Result<void, std::string> resolve_conflict(AppState& state, std::string_view file_id,
                                           std::string_view resolution);

// The file name shown for a change: the text after the last "/" or "\", "Unknown" without a
// path.
std::string change_file_name(const std::optional<std::string>& local_path);

// The ActivityItem record of a processed change: {id, action, file_name, file_path, timestamp,
// origin}.
ResultJson activity_item_json(const ChangeQueueEntry& row);
// The PendingChangeDetail record of a waiting change: {id, operation, entity_type, file_name,
// created_at}.
ResultJson pending_change_detail_json(const ChangeQueueEntry& row);

}  // namespace quorvy::commands
