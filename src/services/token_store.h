#pragma once
// The session's tokens. TokenStore keeps the access and refresh token in the credential store;
// SessionTokens holds the REST client's in-memory copies of them and the once-per-sign-in flags of
// the session-loss notices.
#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/secret_store.h"
#include "utils/result.h"

namespace quorvy {

// The credential service both entries are stored under.
inline constexpr std::string_view kApplicationId = "com.quorvy.desktop";
inline constexpr std::string_view kAccessTokenUser = "access_token";
inline constexpr std::string_view kRefreshTokenUser = "refresh_token";
// The detail of a KeyringError for an entry that could not be created.
inline constexpr std::string_view kKeyringUnavailable = "Keyring unavailable";

class KeyringError {
  public:
    enum class Kind { Access, Store, Delete };

    static KeyringError access_error(std::string message) {
        return {Kind::Access, std::move(message)};
    }
    static KeyringError store_error(std::string message) {
        return {Kind::Store, std::move(message)};
    }
    static KeyringError delete_error(std::string message) {
        return {Kind::Delete, std::move(message)};
    }

    Kind kind() const { return kind_; }
    // The credential store's own text, or kKeyringUnavailable.
    const std::string& message() const { return message_; }
    // "Failed to access keyring: {}", "Failed to store in keyring: {}" or
    // "Failed to delete from keyring: {}".
    std::string to_string() const;

    bool operator==(const KeyringError&) const = default;

  private:
    KeyringError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

// The result of one token refresh.
enum class RefreshOutcome { Refreshed, Revoked, Expired, Failed };

// The two credential entries of the session. Creating a TokenStore touches no credential; every
// instance over the same SecretStore addresses the same two credentials. Safe to share between
// threads.
class TokenStore {
  public:
    // Over `store`; a null store leaves both entries absent. An entry that cannot be created is
    // logged and stays absent; construction never fails.
    explicit TokenStore(std::shared_ptr<SecretStore> store);

    // The stored token; none for an absent entry or a missing credential; Access on any other
    // failure.
    Result<std::optional<std::string>, KeyringError> load_access_token() const;
    Result<std::optional<std::string>, KeyringError> load_refresh_token() const;
    // Creates or replaces the credential. Access ("Keyring unavailable") for an absent entry;
    // Store for a failed write, including a token over the store's size limit.
    Result<void, KeyringError> store_access_token(std::string_view token) const;
    Result<void, KeyringError> store_refresh_token(std::string_view token) const;
    // Deletes the access and then the refresh credential; every failure is dropped.
    void clear_tokens() const;

  private:
    std::optional<SecretEntry> access_entry_;
    std::optional<SecretEntry> refresh_entry_;
};

// Emits a session event (payload JSON null) to the web interface; empty when the program has no
// application handle yet. A failure to emit is the emitter's to drop.
using SessionEventEmitter = std::function<void(std::string_view event_name)>;

// The REST client's token fields: the in-memory access and refresh tokens, the client's
// TokenStore and the flags that let auth_revoked and session_expired fire once per sign-in.
// Every operation is safe to call from any thread; no lock is held across a credential call.
class SessionTokens {
  public:
    explicit SessionTokens(TokenStore tokens);

    const TokenStore& tokens() const { return tokens_; }

    std::optional<std::string> get_access_token() const;
    void set_access_token(std::optional<std::string> token);
    // The in-memory refresh token only.
    std::optional<std::string> get_refresh_token() const;
    // A given token is first written to the credential store (a failure is dropped); then memory
    // takes the given value, so none clears memory and leaves the store as it is.
    void set_refresh_token(std::optional<std::string> token);

    // Copies the stored access token into memory; false (with a WARN line) when there is none or
    // the store cannot be read.
    bool reload_token_from_keyring();
    // The refresh token for a refresh: memory first, else the store (kept in memory from then on).
    // A store failure counts as none and is not logged.
    std::optional<std::string> find_refresh_token();

    // Emits auth_revoked / session_expired the first time each is called after construction or
    // reset_notices(); the flag is set even when `emit` is empty.
    void notify_auth_revoked(const SessionEventEmitter& emit);
    void notify_session_expired(const SessionEventEmitter& emit);
    // Re-arms both notices (revoked first, then expired): a successful sign-in does this.
    void reset_notices();

  private:
    TokenStore tokens_;
    mutable std::shared_mutex access_mutex_;
    std::optional<std::string> access_token_;
    mutable std::shared_mutex refresh_mutex_;
    std::optional<std::string> refresh_token_;
    std::atomic<bool> revoked_notified_{false};
    std::atomic<bool> expired_notified_{false};
};

}  // namespace quorvy

template <>
struct fmt::formatter<quorvy::KeyringError> : fmt::formatter<std::string> {
    template <class FormatContext>
    auto format(const quorvy::KeyringError& e, FormatContext& ctx) const {
        return fmt::formatter<std::string>::format(e.to_string(), ctx);
    }
};
