/*
 * Exchanges a sign-in code for tokens, renews the access token and signs out, using one API client
 * and one token store over the same credential entries. Answers pass through three checks in turn:
 * the call itself, the status text, then the presence of data. Failed writes to the credential
 * store are only logged, because the caller receives the tokens as return values anyway.
 */
#include "services/auth_service.h"

#include <nlohmann/json.hpp>

#include "services/api_endpoints.h"
#include "services/api_paths.h"
#include "services/api_writers.h"
#include "utils/logger.h"

namespace quorvy {
namespace {

constexpr auto auth_log = target_logger<"quorvy_desktop_lib::services::auth_service">;

std::string render(AuthError::Kind kind, const std::string& detail) {
    switch (kind) {
        case AuthError::Kind::InvalidCode:
            return "Invalid or expired authorization code";
        case AuthError::Kind::StateMismatch:
            return "State mismatch - possible CSRF attack";
        case AuthError::Kind::Network:
            return fmt::format("Network error: {}", detail);
        case AuthError::Kind::Storage:
            return fmt::format("Storage error: {}", detail);
        case AuthError::Kind::AuthenticationFailed:
            return fmt::format("Authentication failed: {}", detail);
    }
    // Reached only for a value outside the enumerators; each listed kind returns above.
    return "Authentication failed";
}

}  // namespace

std::string AuthError::to_string() const {
    return render(kind_, detail_);
}
std::string AuthError::log_text() const {
    return render(kind_, log_detail_);
}

// Works on its own copy, so the caller's options keep their refresh setting and the constructor
// can still read secret_store from them.
ApiClientOptions AuthService::without_refresh(ApiClientOptions options) {
    options.refresh_on_unauthorized = false;
    return options;
}

AuthService::AuthService(ApiClientOptions options)
    : client_(without_refresh(options)), tokens_(options.secret_store) {}

Result<ExchangedSession, AuthError> AuthService::exchange_code_for_tokens(
    std::string_view code, std::string_view code_verifier) {
    const nlohmann::json body{{"code", code}, {"codeVerifier", code_verifier}};
    auto answer =
        client_.api_post_no_auth<auth_service::ApiResponse<TokenData>>(api_paths::kAuthToken, body);
    // Any ApiError becomes kind Network, not only a lost connection, so the kind alone does not
    // show that the service was unreachable.
    if (!answer) return make_unexpected(AuthError::network(answer.error()));
    if (answer->status != "success") {
        return make_unexpected(
            AuthError::authentication_failed(answer->message.value_or("Token exchange failed")));
    }
    if (!answer->data) {
        return make_unexpected(AuthError::authentication_failed("No data in response"));
    }
    TokenData& data = *answer->data;
    // Checked before anything is stored: a sign-in that fails must not leave a live session
    // behind in the credential store.
    if (!data.user || !data.account) {
        return make_unexpected(AuthError::authentication_failed("Missing user or account data"));
    }
    if (auto stored = tokens_.store_access_token(data.access_token); !stored) {
        auth_log()->warn("Failed to store access token in keyring: {}", stored.error());
    }
    if (auto stored = tokens_.store_refresh_token(data.refresh_token); !stored) {
        auth_log()->warn("Failed to store refresh token in keyring: {}", stored.error());
    }
    // The moves come last because both store calls above still read the tokens from data.
    return ExchangedSession{std::move(data.access_token), std::move(data.refresh_token),
                            make_auth_user_info(*data.user, *data.account)};
}

// Has three outcomes: an error when the store or the call fails, an empty optional when there is
// nothing to refresh with or the service declines, and otherwise the new token.
Result<std::optional<std::string>, AuthError> AuthService::refresh_with_stored_token() {
    auto stored = tokens_.load_refresh_token();
    if (!stored) return make_unexpected(AuthError::storage(stored.error()));
    // The outer test above covers a failed read; this inner one covers a store that was read but
    // holds no refresh token.
    if (!*stored) return std::optional<std::string>();
    const nlohmann::json body{{"refreshToken", **stored}};
    auto answer = client_.api_post_no_auth<auth_service::ApiResponse<RefreshData>>(
        api_paths::kAuthRefresh, body);
    if (!answer) return make_unexpected(AuthError::network(answer.error()));
    if (answer->status != "success" || !answer->data) return std::optional<std::string>();
    std::string access = std::move(answer->data->access_token);
    // Only the access token is replaced; the stored refresh token stays in use for the next call.
    if (auto written = tokens_.store_access_token(access); !written) {
        auth_log()->warn("Failed to store refreshed token in keyring: {}", written.error());
    }
    return std::optional<std::string>(std::move(access));
}

void AuthService::clear_stored_session() {
    tokens_.clear_tokens();
}

void AuthService::sign_out_remote() {
    // This client starts with empty tokens, so the stored one must be loaded before the request,
    // and the entries may be cleared only afterwards. Clearing does not depend on the service's
    // answer.
    client_.reload_token_from_keyring();
    (void)api::post_signout(client_);
    clear_stored_session();
}

}  // namespace quorvy
