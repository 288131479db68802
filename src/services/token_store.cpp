/*
 * Keeps the access and refresh tokens in two places, the system keyring through TokenStore and
 * memory through SessionTokens. Reads of the session use the memory copies; the keyring is
 * consulted when the access token is reloaded or no refresh token is in memory. Each token has its
 * own mutex, and keyring calls are made without holding either. Two flags limit the sign-out
 * notices to one each until reset_notices is called.
 */
#include "services/token_store.h"

#include <mutex>

#include "utils/logger.h"

namespace quorvy {
namespace {

constexpr auto keyring_log = target_logger<"quorvy_desktop_lib::utils::keyring">;

// The token fields belong to the REST client, and their log lines carry its target.
constexpr auto api_client_log = target_logger<"quorvy_desktop_lib::services::api_client">;

// Failure is logged and gives an empty optional instead of an error, so a TokenStore can still be
// built on a machine without a keyring.
std::optional<SecretEntry> create_entry(const std::shared_ptr<SecretStore>& store,
                                        std::string_view user) {
    if (!store) {
        keyring_log()->error("Failed to create keyring entry for {}: {}", user,
                             kKeyringUnavailable);
        return std::nullopt;
    }
    auto entry = store->open_entry(kApplicationId, user);
    if (!entry) {
        keyring_log()->error("Failed to create keyring entry for {}: {}", user,
                             entry.error().message());
        return std::nullopt;
    }
    return std::move(*entry);
}

Result<std::optional<std::string>, KeyringError> load(const std::optional<SecretEntry>& entry) {
    // Without an entry, loading reports "no token" just as for a credential that was never saved,
    // while storing below reports an error, because the token would be lost.
    if (!entry) return std::optional<std::string>();
    auto secret = entry->get();
    if (secret) return std::optional<std::string>(std::move(*secret));
    // Not found is the ordinary signed-out case; other kinds become an access error.
    if (secret.error().kind() == SecretError::Kind::NotFound) return std::optional<std::string>();
    return make_unexpected(KeyringError::access_error(secret.error().message()));
}

Result<void, KeyringError> store(const std::optional<SecretEntry>& entry, std::string_view token) {
    if (!entry)
        return make_unexpected(KeyringError::access_error(std::string(kKeyringUnavailable)));
    if (auto written = entry->set(token); !written) {
        return make_unexpected(KeyringError::store_error(written.error().message()));
    }
    return {};
}

}  // namespace

std::string KeyringError::to_string() const {
    switch (kind_) {
        case Kind::Access:
            return fmt::format("Failed to access keyring: {}", message_);
        case Kind::Store:
            return fmt::format("Failed to store in keyring: {}", message_);
        case Kind::Delete:
            return fmt::format("Failed to delete from keyring: {}", message_);
    }
    // Reached only for a kind that has no case above.
    return message_;
}

// Both entries are opened once, here. One that could not be opened stays empty for the life of the
// object, with no later retry.
TokenStore::TokenStore(std::shared_ptr<SecretStore> store)
    : access_entry_(create_entry(store, kAccessTokenUser)),
      refresh_entry_(create_entry(store, kRefreshTokenUser)) {}

Result<std::optional<std::string>, KeyringError> TokenStore::load_access_token() const {
    return load(access_entry_);
}

Result<std::optional<std::string>, KeyringError> TokenStore::load_refresh_token() const {
    return load(refresh_entry_);
}

Result<void, KeyringError> TokenStore::store_access_token(std::string_view token) const {
    return store(access_entry_, token);
}

Result<void, KeyringError> TokenStore::store_refresh_token(std::string_view token) const {
    return store(refresh_entry_, token);
}

void TokenStore::clear_tokens() const {
    // A credential that is already gone is the signed-out state this asks for; other failures
    // leave nothing the caller could act on.
    for (const auto* entry : {&access_entry_, &refresh_entry_}) {
        if (*entry) (void)(*entry)->remove();
    }
}

SessionTokens::SessionTokens(TokenStore tokens) : tokens_(std::move(tokens)) {}

std::optional<std::string> SessionTokens::get_access_token() const {
    std::shared_lock lock(access_mutex_);
    return access_token_;
}

// Changes the memory copy only; saving the access token is a separate call to
// TokenStore::store_access_token.
void SessionTokens::set_access_token(std::optional<std::string> token) {
    std::unique_lock lock(access_mutex_);
    access_token_ = std::move(token);
}

std::optional<std::string> SessionTokens::get_refresh_token() const {
    std::shared_lock lock(refresh_mutex_);
    return refresh_token_;
}

void SessionTokens::set_refresh_token(std::optional<std::string> token) {
    // Written before the lock is taken, so readers do not wait for the keyring. A failed write is
    // ignored and the session goes on with the memory copy. Passing no token clears memory alone;
    // the saved one stays until clear_tokens, and find_refresh_token can load it again.
    if (token) (void)tokens_.store_refresh_token(*token);
    std::unique_lock lock(refresh_mutex_);
    refresh_token_ = std::move(token);
}

// On failure the token in memory is left as it was, so false does not mean signed out.
bool SessionTokens::reload_token_from_keyring() {
    auto loaded = tokens_.load_access_token();
    if (!loaded) {
        api_client_log()->warn("Failed to load token from keyring: {}", loaded.error());
        return false;
    }
    if (!*loaded) {
        api_client_log()->warn("No access token found in keyring");
        return false;
    }
    set_access_token(std::move(**loaded));
    return true;
}

std::optional<std::string> SessionTokens::find_refresh_token() {
    if (auto in_memory = get_refresh_token()) return in_memory;
    auto loaded = tokens_.load_refresh_token();
    // An unreadable keyring and an empty one look the same to the caller.
    if (!loaded || !*loaded) return std::nullopt;
    // get_refresh_token has released its shared lock by now; the result is kept so that the next
    // call is answered from memory.
    std::unique_lock lock(refresh_mutex_);
    refresh_token_ = **loaded;
    return refresh_token_;
}

void SessionTokens::notify_auth_revoked(const SessionEventEmitter& emit) {
    // exchange returns the old value, so among several threads only the first gets past this line.
    // The notice counts as given even when emit is empty.
    if (revoked_notified_.exchange(true)) return;
    if (emit) {
        api_client_log()->warn("Auth revoked — emitting auth_revoked event");
        emit("auth_revoked");
    } else {
        api_client_log()->warn("Auth revoked but no AppHandle available to notify frontend");
    }
}

void SessionTokens::notify_session_expired(const SessionEventEmitter& emit) {
    if (expired_notified_.exchange(true)) return;
    if (emit) {
        api_client_log()->warn("Session expired — emitting session_expired event");
        emit("session_expired");
    } else {
        api_client_log()->warn("Session expired but no AppHandle available to notify frontend");
    }
}

// Re-arms both notices; without this call a later sign-out in the same run would go unannounced.
void SessionTokens::reset_notices() {
    revoked_notified_.store(false);
    expired_notified_.store(false);
}

}  // namespace quorvy
