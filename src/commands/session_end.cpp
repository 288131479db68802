#include "commands/session_end.h"

#include "app/app_state.h"
#include "database/app_settings.h"
#include "database/connection.h"
#include "platform/default_folders.h"
#include "services/api_client.h"
#include "services/api_writers.h"
#include "services/auth_service.h"
#include "sync/engine/scheduler.h"
#include "sync/remote/conflicts.h"
#include "sync/tree/local_wipe.h"
#include "tray/tray.h"
#include "utils/logger.h"

namespace quorvy::commands {
namespace {

constexpr auto log = target_logger<"quorvy_desktop_lib::commands::auth_commands">;

// Steps 2 to 7 of both commands. The answer holds the client's refresh lock: the caller keeps
// it until the stored tokens are gone, so that a refresh in flight cannot reload the refresh
// token and store a new session behind the sign-out.
std::unique_lock<std::timed_mutex> tear_down(AppState& state, const SessionEndParts& parts) {
    if (state.desktop != nullptr) tray::update_tray_menu(*state.desktop, false);
    if (parts.release_all_locks) parts.release_all_locks();
    if (parts.stop_file_watcher) parts.stop_file_watcher();
    if (parts.scheduler != nullptr) parts.scheduler->stop_scheduler();
    // The conflicts of the old session must not be offered to the next one.
    if (parts.conflicts != nullptr) parts.conflicts->clear();
    std::unique_lock<std::timed_mutex> refresh_lock;
    if (state.api_client) {
        refresh_lock = state.api_client->hold_refresh_lock();
        state.api_client->set_access_token(std::nullopt);
        state.api_client->set_refresh_token(std::nullopt);
    }
    return refresh_lock;
}

std::string drive_folder_of(AppState& state) {
    if (!state.db) return platform::default_drive_folder();
    auto stored = state.db->get_setting("drive_folder_path");
    if (stored && *stored) return **stored;
    return platform::default_drive_folder();
}

}  // namespace

void signout(AppState& state, const SessionEndParts& parts) {
    log()->info("Signing out...");
    {
        auto refresh_lock = tear_down(state, parts);
        if (state.api_client) {
            AuthService service(state.api_client->options());
            service.sign_out_remote();
        }
    }
    // The wipe waits for a sync run in progress. It comes after the tokens are gone and the
    // refresh lock is free: the run's next request can then neither refresh a session nor wait
    // for the lock, so it ends (Unauthenticated) instead of holding the wipe up for good.
    // The folder is read once the wipe holds the maintenance lock: a drive move in progress
    // ends first, and the wipe then finds the drive where the move put it.
    if (parts.wipe != nullptr) {
        parts.wipe->wipe_local_data([&state] { return drive_folder_of(state); });
    }
}

void clear_session(AppState& state, const SessionEndParts& parts) {
    log()->info("Clearing expired session (no wipe)...");
    auto refresh_lock = tear_down(state, parts);
    if (state.api_client) {
        AuthService service(state.api_client->options());
        service.clear_stored_session();
    }
}

bool signed_in_account_changed(const std::optional<std::string>& stored_user_info,
                               const AuthUserInfo& user) {
    if (!stored_user_info) return false;
    const auto before = parse_auth_user_info(*stored_user_info);
    if (!before) return false;
    return before->id != user.id || before->account_id != user.account_id;
}

}  // namespace quorvy::commands
