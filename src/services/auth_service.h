#pragma once
// The sign-in service: the token calls of the browser sign-in, the refresh command and the
// sign-out, each on a short-lived client of its own that never refreshes or retries, over the
// same two credential entries as the shared client.
#include <optional>
#include <string>
#include <string_view>

#include "services/api_client.h"
#include "services/api_error.h"
#include "services/api_types.h"
#include "services/token_store.h"
#include "utils/result.h"

namespace quorvy {

class AuthError {
  public:
    enum class Kind { InvalidCode, StateMismatch, Network, Storage, AuthenticationFailed };

    // Carries the ApiError's text; a transport failure, already "Network error: {}" itself,
    // carries only its description, so the text never reads "Network error: Network error:".
    static AuthError network(const ApiError& error) {
        if (error.kind() == ApiError::Kind::Network) {
            return {Kind::Network, error.message(), error.message()};
        }
        return {Kind::Network, error.to_string(), error.log_text()};
    }
    static AuthError storage(const KeyringError& error) {
        return {Kind::Storage, error.to_string(), error.to_string()};
    }
    static AuthError authentication_failed(std::string detail) {
        std::string copy = detail;
        return {Kind::AuthenticationFailed, std::move(detail), std::move(copy)};
    }

    Kind kind() const { return kind_; }
    // "Invalid or expired authorization code", "State mismatch - possible CSRF attack",
    // "Network error: {}", "Storage error: {}" or "Authentication failed: {}".
    std::string to_string() const;
    // As to_string, with any answer body of a sign-in endpoint withheld. For log lines.
    std::string log_text() const;

  private:
    AuthError(Kind kind, std::string detail, std::string log_detail)
        : kind_(kind), detail_(std::move(detail)), log_detail_(std::move(log_detail)) {}

    Kind kind_;
    std::string detail_;
    std::string log_detail_;
};

// The outcome of a successful code exchange.
struct ExchangedSession {
    std::string access_token;
    std::string refresh_token;
    AuthUserInfo user;
};

class AuthService {
  public:
    // A fresh client over `options` (the shared client's), with refreshing switched off, no
    // application handle and empty tokens, and a TokenStore over the same credential store.
    explicit AuthService(ApiClientOptions options);

    // POST /desktop/auth/token {code, codeVerifier}. The answer must name the user and the
    // account before any token is stored, so a failed exchange leaves the credential store as
    // it was. A refused write of a token is logged and the exchange goes on.
    Result<ExchangedSession, AuthError> exchange_code_for_tokens(std::string_view code,
                                                                 std::string_view code_verifier);

    // POST /desktop/auth/refresh with the stored refresh token: the new access token (also
    // written to the credential store), none when there is no stored refresh token or the
    // service did not answer "success" with data.
    Result<std::optional<std::string>, AuthError> refresh_with_stored_token();

    // Deletes both credential entries; failures are ignored.
    void clear_stored_session();

    // Tells the service about the sign-out with the stored access token (the outcome is
    // dropped), then clear_stored_session.
    void sign_out_remote();

    ApiClient& client() { return client_; }

  private:
    static ApiClientOptions without_refresh(ApiClientOptions options);

    ApiClient client_;
    TokenStore tokens_;
};

}  // namespace quorvy
