#pragma once
// The browser sign-in and session-state commands: get_web_app_url, start_auth,
// check_pending_auth, exchange_code, get_auth_state and refresh_token.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/pending_auth.h"
#include "commands/command_registry.h"
#include "services/api_types.h"

namespace quorvy::commands {

struct AuthCommandHooks {
    // Runs a job that nobody waits for (the first sync after a sign-in). Empty: the blocking
    // pool of AppState::runtime.
    std::function<void(std::function<void()>)> spawn;
};

void register_auth_commands(CommandRegistry& registry, AuthCommandHooks hooks = {});

// The bodies, as the registry runs them.

// The web application's origin that the program was configured with (config.json's webAppUrl,
// else the built-in value); the browser sign-in page is this + "/desktop-auth".
ResultJson get_web_app_url(const AppState& state);
// PkceChallenge {code_verifier, code_challenge, state}; nothing is kept.
ResultJson start_auth();
// The kept sign-in result ({code, state}), else the one in pending_auth.json (deleted when
// read; an unusable file is removed with a log line), else null.
CommandResult check_pending_auth(AppState& state);
// ExchangeCodeResult {success, user, error}; a failed exchange is reported inside the result.
// The kept sign-in result carrying this code is dropped either way (memory and file).
ResultJson exchange_code(AppState& state, const ExchangeCodeRequest& request,
                         const AuthCommandHooks& hooks);
// AuthState {is_authenticated, user}; brings up the signed-in machinery when a token exists.
ResultJson get_auth_state(AppState& state);
// Trades the stored refresh token for a new access token: true, or false when none was given.
CommandResult refresh_token(AppState& state);

// The records the bodies write.
// ExchangeCodeResult {success, user, error}.
ResultJson exchange_code_result_json(bool success, const std::optional<AuthUserInfo>& user,
                                     const std::optional<std::string>& error);
// AuthState {is_authenticated, user}.
ResultJson auth_state_json(bool is_authenticated, const std::optional<AuthUserInfo>& user);
// PendingAuthCallback {code, state}.
ResultJson pending_auth_callback_json(const PendingAuthCallback& callback);

// Where the deep-link code parks a sign-in result: pending_auth.json in the data folder.
std::filesystem::path pending_auth_file(const AppState& state);

}  // namespace quorvy::commands
