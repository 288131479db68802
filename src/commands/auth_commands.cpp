/*
 * Carries the browser sign-in as a chain of commands that the page drives: start_auth makes the
 * PKCE values, check_pending_auth hands over the code once the deep link has parked it, and
 * exchange_code trades code and verifier for tokens. exchange_code and get_auth_state then bring
 * up the same sync parts through sync_of: drive structure, scheduler and file watcher. The stored
 * user_info setting links one session to the next: exchange_code compares it with the new user
 * before the client gets the new tokens and rewrites it at the end, and get_auth_state reads it
 * back for the page.
 */
#include "commands/auth_commands.h"

#include "app/pending_auth_store.h"
#include "commands/session_end.h"
#include "database/app_settings.h"
#include "database/connection.h"
#include "platform/default_folders.h"
#include "services/api_client.h"
#include "services/api_readers.h"
#include "services/api_writers.h"
#include "services/auth_service.h"
#include "services/body_text.h"
#include "services/pkce.h"
#include "sync/engine/sync_control.h"
#include "sync/engine/sync_engine.h"
#include "sync/local/watcher_slot.h"
#include "sync/locks/file_locks.h"
#include "sync/tree/local_wipe.h"
#include "tray/tray.h"
#include "utils/logger.h"
#include "utils/runtime.h"

namespace quorvy::commands {
namespace {

constexpr auto auth_log = target_logger<"quorvy_desktop_lib::commands::auth_commands">;

constexpr std::string_view kUserInfoSetting = "user_info";

std::shared_ptr<SyncControl> sync_of(const AppState& state) {
    static const std::shared_ptr<SyncControl> missing = unavailable_sync_control();
    return state.sync ? state.sync : missing;
}

// Asked anew at each use and not kept here, so a caller works with the folder as it is set at that
// moment.
std::string drive_folder(AppState& state) {
    if (state.db) return drive_folder_or_default(*state.db);
    return platform::default_drive_folder();
}

// Does nothing while there is no desktop. The pointer is loaded once, so the test and the use see
// the same value.
void update_tray(AppState& state, bool signed_in) {
    if (Desktop* desktop = state.desktop.load()) tray::update_tray_menu(*desktop, signed_in);
}

// A failure is only logged: a drive folder that cannot be made does not undo a sign-in.
void ensure_structure(AppState& state) {
    if (auto made = sync_of(state)->ensure_drive_structure(drive_folder(state)); !made) {
        auth_log()->warn("Failed to ensure drive structure: {}", made.error());
    }
}

// The test matters because get_auth_state may be called many times in one session, when the
// scheduler already runs.
void start_scheduler_unless_running(AppState& state) {
    const auto sync = sync_of(state);
    if (!sync->is_scheduler_running()) sync->start_scheduler();
}

// The two callbacks carry their own copy of the pointer they use, while scheduler, conflicts and
// wipe are plain pointers into the state, so the parts must not outlive it. A part that the state
// lacks is left unset or null.
SessionEndParts session_parts(AppState& state) {
    SessionEndParts parts;
    if (state.file_locks)
        parts.release_all_locks = [locks = state.file_locks] { locks->release_all(); };
    if (state.file_watcher)
        parts.stop_file_watcher = [watcher = state.file_watcher] { watcher->stop(); };
    parts.scheduler = state.sync_scheduler.get();
    if (state.sync_engine) parts.conflicts = &state.sync_engine->pending_conflicts();
    parts.wipe = state.local_wipe.get();
    return parts;
}

// A sign-in of another user or account than the stored one must not mix its data with the
// previous session's drive and sync state (clear_session keeps both).
void wipe_if_account_changed(AppState& state, const AuthUserInfo& user) {
    if (!state.db) return;
    auto stored = state.db->get_setting(kUserInfoSetting);
    // A failed read of the setting ends here too: local data is deleted only when a change of
    // account was really found.
    if (!stored || !signed_in_account_changed(*stored, user)) return;
    auth_log()->info("Signed-in user or account differs from the stored one: wiping local data");
    if (state.sync_engine) state.sync_engine->pending_conflicts().clear();
    // Without a wipe object only the database's sync data is cleared. Its result is ignored, so
    // the sign-in goes on either way.
    if (state.local_wipe) {
        // Read under the wipe's maintenance lock, after a drive move in progress.
        state.local_wipe->wipe_local_data([&state] { return drive_folder(state); });
    } else {
        (void)state.db->clear_all_sync_data();
    }
}

}  // namespace

// The three keys are set in every case: without an error the page finds null under "error", not an
// absent key.
ResultJson exchange_code_result_json(bool success, const std::optional<AuthUserInfo>& user,
                                     const std::optional<std::string>& error) {
    ResultJson result = ResultJson::object();
    result["success"] = success;
    result["user"] = auth_user_info_json(user);
    result["error"] = error ? ResultJson(*error) : ResultJson(nullptr);
    return result;
}

// The two values are independent: get_auth_state answers true with no user when a token exists but
// no user is stored.
ResultJson auth_state_json(bool is_authenticated, const std::optional<AuthUserInfo>& user) {
    ResultJson result = ResultJson::object();
    result["is_authenticated"] = is_authenticated;
    result["user"] = auth_user_info_json(user);
    return result;
}

ResultJson pending_auth_callback_json(const PendingAuthCallback& callback) {
    ResultJson result = ResultJson::object();
    result["code"] = callback.code;
    result["state"] = callback.state;
    return result;
}

// The store's own file comes first, so that the path named here is the one the store reads.
// Without it the configured data folder decides ("/data" gives "/data/pending_auth.json"), and
// pending_auth_path() is the last resort.
std::filesystem::path pending_auth_file(const AppState& state) {
    if (state.pending_auth && !state.pending_auth->file().empty()) {
        return state.pending_auth->file();
    }
    if (state.paths.data_dir.empty()) return pending_auth_path();
    return state.paths.data_dir / "pending_auth.json";
}

ResultJson get_web_app_url(const AppState& state) {
    return ResultJson(state.web_app_url);
}

// The challenge is derived from this very verifier, so the page must hold on to the verifier and
// send it with the code to exchange_code; one from another call would not fit.
ResultJson start_auth() {
    auth_log()->info("Generating PKCE challenge for browser auth");
    const std::string verifier = make_code_verifier();
    ResultJson result = ResultJson::object();
    result["code_verifier"] = verifier;
    result["code_challenge"] = code_challenge_s256(verifier);
    result["state"] = make_auth_state();
    return result;
}

CommandResult check_pending_auth(AppState& state) {
    using Problem = PendingAuthStore::Taken::Problem;
    auto taken = state.pending_auth->take();
    // Both problem cases only log and go on: the answer depends on taken.callback alone, so a poll
    // that met a bad file gets null, as if nothing were waiting, and not an error.
    switch (taken.problem) {
        case Problem::none:
            break;
        case Problem::unreadable:
            // Removed, so that the next poll does not meet it again.
            auth_log()->warn("Removed an unreadable pending_auth file: {}", taken.detail);
            break;
        case Problem::unparsable:
            // The reader quotes what it met, which may be the code itself.
            auth_log()->error("Failed to parse pending_auth file: {}", redact_quoted(taken.detail));
            break;
    }
    if (!taken.callback) return ResultJson(nullptr);
    return pending_auth_callback_json(*taken.callback);
}

// A failed exchange returns with only the code consumed: no wipe, no new tokens in the client, and
// the stored user stays. On success the sync parts start after the wipe and the tokens, because
// they work on the local data in the new account's name.
ResultJson exchange_code(AppState& state, const ExchangeCodeRequest& request,
                         const AuthCommandHooks& hooks) {
    auth_log()->info("Exchanging authorization code for tokens");
    // Whatever the outcome, the code cannot be exchanged again: it must not be offered again.
    state.pending_auth->consume(request.code);
    ApiClient& client = *state.api_client;
    AuthService service(client.options());
    auto exchanged = service.exchange_code_for_tokens(request.code, request.code_verifier);
    if (!exchanged) {
        auth_log()->error("Code exchange failed: {}", exchanged.error().log_text());
        return exchange_code_result_json(false, std::nullopt, exchanged.error().to_string());
    }

    // Must come before the setting is rewritten below: after that the previous account could no
    // longer be told from the new one.
    wipe_if_account_changed(state, exchanged->user);
    client.set_access_token(exchanged->access_token);
    client.set_refresh_token(exchanged->refresh_token);
    client.reset_notices();

    start_scheduler_unless_running(state);
    // The structure comes before the watcher, so that the folder is there when watching starts.
    ensure_structure(state);
    sync_of(state)->start_file_watcher();

    // Captures the sync control and not the state, since the job may still run after this function
    // has returned.
    auto initial_sync = [sync = sync_of(state)] {
        if (auto done = sync->manual_sync(); !done) {
            auth_log()->warn("Initial sync after sign-in failed: {}", done.error());
        }
    };
    // The run is waited for, so it goes to the blocking pool, never the quick one.
    if (hooks.spawn) {
        hooks.spawn(std::move(initial_sync));
    } else if (!state.runtime || !state.runtime->blocking().spawn(std::move(initial_sync))) {
        // Reached without a runtime as well as on a refused job; the sign-in still answers
        // success.
        auth_log()->warn("Initial sync after sign-in not started: the program is shutting down");
    }

    update_tray(state, true);
    // A failed write is ignored; the next sign-in is then compared with the older stored user.
    if (state.db) {
        (void)state.db->set_setting(kUserInfoSetting, write_auth_user_info(exchanged->user));
    }
    return exchange_code_result_json(true, exchanged->user, std::nullopt);
}

// More than a query: it also starts the sync parts. The token in memory is tried first and the
// keyring only without one, as after a program start.
ResultJson get_auth_state(AppState& state) {
    ApiClient& client = *state.api_client;
    if (client.get_access_token()) {
        update_tray(state, true);
    } else {
        const bool found = client.reload_token_from_keyring();
        update_tray(state, found);
        // Returns before the sync parts are touched: without a token nothing is started.
        if (!found) return auth_state_json(false, std::nullopt);
    }

    ensure_structure(state);
    start_scheduler_unless_running(state);
    sync_of(state)->start_file_watcher();

    // Comes from the setting and not from the service, so the answer needs no request for the
    // user.
    std::optional<AuthUserInfo> user;
    if (state.db) {
        auto stored = state.db->get_setting(kUserInfoSetting);
        if (stored && *stored) user = parse_auth_user_info(**stored);
    }
    return auth_state_json(true, user);
}

CommandResult refresh_token(AppState& state) {
    AuthService service(state.api_client->options());
    auto refreshed = service.refresh_with_stored_token();
    // The result has two layers: an outer error rejects the command, an empty inner value resolves
    // to false, and only a real token replaces the one in the client.
    if (!refreshed) return make_unexpected(refreshed.error().to_string());
    if (!*refreshed) return ResultJson(false);
    state.api_client->set_access_token(std::move(**refreshed));
    return ResultJson(true);
}

// The commands marked quick make no service call; the others may wait for the service, the keyring
// or a sync run and so are not marked.
void register_auth_commands(CommandRegistry& registry, AuthCommandHooks hooks) {
    registry.add(
        "get_web_app_url", {},
        [](const CommandContext& ctx) -> CommandResult { return get_web_app_url(ctx.state()); },
        Work::quick);
    registry.add_stateless(
        "start_auth", {}, [](const CommandContext&) -> CommandResult { return start_auth(); },
        Work::quick);
    registry.add(
        "check_pending_auth", {},
        [](const CommandContext& ctx) -> CommandResult { return check_pending_auth(ctx.state()); },
        Work::quick);
    registry.add("exchange_code",
                 {record_arg<ExchangeCodeRequest>("request", "ExchangeCodeRequest")},
                 [hooks](const CommandContext& ctx) -> CommandResult {
                     return exchange_code(ctx.state(),
                                          ctx.args().get<ExchangeCodeRequest>("request"), hooks);
                 });
    registry.add("get_auth_state", {}, [](const CommandContext& ctx) -> CommandResult {
        return get_auth_state(ctx.state());
    });
    registry.add("refresh_token", {}, [](const CommandContext& ctx) -> CommandResult {
        return refresh_token(ctx.state());
    });
    // Both wait for a sync run in progress (the wipe) or for the service (the sign-out call).
    registry.add("signout", {}, [](const CommandContext& ctx) -> CommandResult {
        // The parts are gathered at each call because there is no state yet to take them from at
        // registration.
        signout(ctx.state(), session_parts(ctx.state()));
        return ResultJson(nullptr);
    });
    registry.add("clear_session", {}, [](const CommandContext& ctx) -> CommandResult {
        clear_session(ctx.state(), session_parts(ctx.state()));
        return ResultJson(nullptr);
    });
}

}  // namespace quorvy::commands
