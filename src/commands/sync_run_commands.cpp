// The sync commands of the page: a run, the activity history, the pending changes, the drive
// structure and the conflicts waiting for the user.
#include <fmt/format.h>

#include "commands/sync_commands.h"
#include "database/app_settings.h"
#include "database/connection.h"
#include "services/api_client.h"
#include "sync/engine/status_report.h"
#include "sync/engine/sync_control.h"
#include "sync/engine/sync_engine.h"
#include "sync/remote/conflicts.h"
#include "utils/logger.h"

namespace quorvy::commands {
namespace {

constexpr auto log = target_logger<"quorvy_desktop_lib::commands::sync_commands">;

constexpr std::uint32_t kDefaultActivityLimit = 50;

// Folds the queue's operations into the few words the activity list shows: a folder made counts as
// "uploaded", a folder removed as "deleted". An operation without a case of its own reads
// "modified".
std::string_view activity_action(ChangeOperation op) {
    switch (op) {
        case ChangeOperation::Upload:
        case ChangeOperation::CreateFolder:
            return "uploaded";
        case ChangeOperation::Delete:
        case ChangeOperation::DeleteFolder:
            return "deleted";
        case ChangeOperation::Download:
            return "downloaded";
        default:
            return "modified";
    }
}

// Lends the pointer without giving up ownership. The callers dereference it without a check, so
// the database has to be in the state before one of them runs.
Database* db_of(AppState& state) {
    return state.db.get();
}

}  // namespace

// Cuts after the last separator of either kind, as paths come in both forms: "Docs\sub/a.txt"
// gives "a.txt". A path that ends in a separator gives an empty name, not "Unknown".
std::string change_file_name(const std::optional<std::string>& local_path) {
    if (!local_path) return "Unknown";
    const auto cut = local_path->find_last_of("/\\");
    return cut == std::string::npos ? *local_path : local_path->substr(cut + 1);
}

ResultJson activity_item_json(const ChangeQueueEntry& row) {
    ResultJson item = ResultJson::object();
    // Sent as text, while pending_change_detail_json sends the same column as a number, so ids
    // from the two lists do not compare equal without a conversion.
    item["id"] = std::to_string(row.id);
    item["action"] = activity_action(row.operation);
    item["file_name"] = change_file_name(row.local_path);
    item["file_path"] = row.local_path.value_or("");
    // A row without a processing time falls back to its creation time, so the page gets a
    // timestamp for it too.
    item["timestamp"] = row.processed_at.value_or(row.created_at);
    item["origin"] = row.is_remote ? "remote" : "local";
    return item;
}

ResultJson pending_change_detail_json(const ChangeQueueEntry& row) {
    ResultJson item = ResultJson::object();
    item["id"] = row.id;
    // The operation's own text, not the folded word of activity_action: here a folder creation
    // stays distinct from an upload.
    item["operation"] = to_text(row.operation);
    item["entity_type"] = row.is_folder ? "folder" : "file";
    item["file_name"] = change_file_name(row.local_path);
    item["created_at"] = row.created_at;
    return item;
}

Result<void, std::string> trigger_sync(AppState& state) {
    log()->info("Manual sync triggered from UI");
    if (!state.sync_engine) return make_unexpected(std::string(kSyncUnavailable));
    // Only the engine was tested above; the client is taken as present whenever the engine is.
    ApiClient& client = *state.api_client;
    // The reload's own result is dropped because the second look at the token decides. A token
    // found in either place lets the run go on, and without one the function returns before the
    // engine is asked to do anything.
    if (!client.get_access_token()) {
        log()->warn("No token in ApiClient before sync — attempting reload from keyring");
        (void)client.reload_token_from_keyring();
        if (!client.get_access_token()) {
            log()->error("No token available after keyring reload — user must sign in");
            return make_unexpected(std::string("Unauthenticated"));
        }
    }
    auto done = state.sync_engine->run_sync();
    if (!done) return make_unexpected(done.error().to_string());
    return {};
}

CommandResult get_sync_status(AppState& state) {
    // Checked first because both the status and the activity flag come from the engine. The report
    // then joins them with what the database holds.
    if (!state.sync_engine) return make_unexpected(std::string(kSyncUnavailable));
    auto report = sync_status_report(*db_of(state), state.sync_engine->status(),
                                     state.sync_engine->has_activity());
    if (!report) return make_unexpected(std::move(report.error()));
    return ResultJson(std::move(*report));
}

CommandResult get_recent_activity(AppState& state, std::optional<std::uint32_t> limit) {
    // Only an absent limit becomes 50; a limit of 0 is passed on and gives an empty list. The
    // unsigned type also keeps out negative numbers, which SQLite would read as no limit.
    auto rows = db_of(state)->list_recent_activity(limit.value_or(kDefaultActivityLimit));
    if (!rows) return make_unexpected(rows.error().to_string());
    ResultJson items = ResultJson::array();
    for (const auto& row : *rows) items.push_back(activity_item_json(row));
    ResultJson result = ResultJson::object();
    result["items"] = std::move(items);
    return result;
}

CommandResult get_pending_changes_detail(AppState& state) {
    // Covers rows with the status 'pending' only, so a change that is being processed at this
    // moment is not in the list.
    auto rows = db_of(state)->list_pending_changes();
    if (!rows) return make_unexpected(rows.error().to_string());
    ResultJson list = ResultJson::array();
    for (const auto& row : *rows) list.push_back(pending_change_detail_json(row));
    return list;
}

Result<void, std::string> clear_activity_history(AppState& state) {
    // The statement behind this call deletes failed rows as well as completed ones, so it also
    // removes failures that list_failed_changes would return.
    if (auto cleared = db_of(state)->clear_completed_changes(); !cleared) {
        return make_unexpected(cleared.error().to_string());
    }
    return {};
}

CommandResult initialize_drive(AppState& state) {
    log()->info("Initializing Quorvy Drive folder structure");
    auto stored = db_of(state)->get_setting("drive_folder_path");
    if (!stored) return make_unexpected(stored.error().to_string());
    // A failed read has already returned above, so that a database error does not create the
    // structure in the default folder by mistake. The fallback is for a setting that has no row
    // yet.
    const std::string folder = *stored ? **stored : drive_folder_or_default(*db_of(state));
    // Tested after the folder is read, so a database error is reported ahead of a missing sync
    // service.
    if (!state.sync) return make_unexpected(std::string(kSyncUnavailable));
    if (auto made = state.sync->ensure_drive_structure(folder); !made) {
        return make_unexpected(fmt::format("Failed to initialize drive: {}", made.error()));
    }
    log()->info("Quorvy Drive initialized at {}", folder);
    return ResultJson(folder);
}

CommandResult get_pending_conflicts(AppState& state) {
    ResultJson list = ResultJson::array();
    // No engine means no conflicts to show, so the answer is an empty list, unlike the error that
    // resolve_conflict gives in the same state.
    if (!state.sync_engine) return list;
    for (const auto& conflict : state.sync_engine->pending_conflicts().list()) {
        list.push_back(pending_conflict_json(conflict));
    }
    return list;
}

Result<void, std::string> resolve_conflict(AppState& state, std::string_view file_id,
                                           std::string_view resolution) {
    if (!state.sync_engine) return make_unexpected(std::string(kSyncUnavailable));
    return state.sync_engine->resolve_conflict(file_id, resolution);
}

// The calls without Work::quick take the default, waiting work: trigger_sync lasts as long as the
// sync run, and initialize_drive and resolve_conflict can touch files. The others only read or
// change rows or engine state. A command that starts to wait must lose its Work::quick.
void register_sync_commands(CommandRegistry& registry) {
    registry.add("trigger_sync", {},
                 [](const CommandContext& ctx) { return trigger_sync(ctx.state()); });
    registry.add(
        "get_sync_status", {},
        [](const CommandContext& ctx) { return get_sync_status(ctx.state()); }, Work::quick);
    registry.add(
        "get_recent_activity", {optional_arg<std::uint32_t>("limit")},
        [](const CommandContext& ctx) {
            return get_recent_activity(ctx.state(),
                                       ctx.args().get_optional<std::uint32_t>("limit"));
        },
        Work::quick);
    registry.add(
        "get_pending_changes_detail", {},
        [](const CommandContext& ctx) { return get_pending_changes_detail(ctx.state()); },
        Work::quick);
    registry.add(
        "clear_activity_history", {},
        [](const CommandContext& ctx) { return clear_activity_history(ctx.state()); }, Work::quick);
    registry.add("initialize_drive", {},
                 [](const CommandContext& ctx) { return initialize_drive(ctx.state()); });
    registry.add(
        "get_pending_conflicts", {},
        [](const CommandContext& ctx) { return get_pending_conflicts(ctx.state()); }, Work::quick);
    // A resolution may replace a file with the server's version: it waits.
    registry.add("resolve_conflict", {arg<std::string>("fileId"), arg<std::string>("resolution")},
                 [](const CommandContext& ctx) {
                     return resolve_conflict(ctx.state(), ctx.args().get<std::string>("fileId"),
                                             ctx.args().get<std::string>("resolution"));
                 });
}

}  // namespace quorvy::commands
