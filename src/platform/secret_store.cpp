/*
 * Screens credential names and secret text before a backend sees them, and implements the backend
 * that keeps secrets in a map. An entry from open_entry holds the store and its two names, so a
 * call on it goes back through the store's public method, where the names are checked again before
 * the matching do_ hook runs. In the in-memory backend one mutex guards both the secrets and the
 * switched-on faults, and a hook looks for its fault before it touches a secret.
 */
#include "platform/secret_store.h"

#include <fmt/format.h>

#include "utils/utf8.h"

namespace quorvy {
namespace {

// Names become Secret Service attributes, which must be non-empty UTF-8 without NUL.
Result<void, SecretError> check_name(std::string_view what, std::string_view name) {
    if (name.empty()) return make_unexpected(SecretError::failure(fmt::format("empty {}", what)));
    // NUL is itself valid UTF-8, so it needs its own test. The message carries only `what`, the
    // role of the name, and leaves the rejected text out.
    if (name.find('\0') != std::string_view::npos || !is_valid_utf8(name)) {
        return make_unexpected(
            SecretError::failure(fmt::format("{} is not valid UTF-8 text", what)));
    }
    return {};
}

// The service is judged first, so when both names are bad the error speaks of the service.
Result<void, SecretError> check_names(std::string_view service, std::string_view user) {
    if (auto ok = check_name("service", service); !ok) return ok;
    return check_name("user", user);
}

}  // namespace

SecretError SecretError::too_large(std::size_t utf16_bytes) {
    return {Kind::TooLarge,
            fmt::format("secret of {} bytes in UTF-16 exceeds the platform limit of {} bytes",
                        utf16_bytes, kMaxSecretUtf16Bytes)};
}

Result<std::size_t, SecretError> utf16_size_in_bytes(std::string_view utf8) {
    // The count below relies on well-formed lead bytes, so malformed text has to be turned away
    // first.
    if (!is_valid_utf8(utf8)) {
        return make_unexpected(SecretError::failure("secret is not valid UTF-8 text"));
    }
    // Well-formed UTF-8: one UTF-16 unit per character, two for one past U+FFFF (four bytes).
    std::size_t units = 0;
    for (const char c : utf8) {
        // Where char is signed, a lead byte such as 0xF0 is negative and the comparison with 0xF0
        // would fail without this cast.
        const auto byte = static_cast<unsigned char>(c);
        // Continuation bytes (10xxxxxx) add nothing. One character each of 1, 2, 3 and 4 bytes
        // gives 1 + 1 + 1 + 2 = 5 units, hence 10 bytes.
        if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
    }
    return units * 2;
}

Result<std::string, SecretError> SecretEntry::get() const {
    return store_->get(service_, user_);
}

Result<void, SecretError> SecretEntry::set(std::string_view secret) const {
    return store_->set(service_, user_, secret);
}

Result<void, SecretError> SecretEntry::remove() const {
    return store_->remove(service_, user_);
}

Result<SecretEntry, SecretError> SecretStore::open_entry(std::string_view service,
                                                         std::string_view user) {
    if (auto ok = check_names(service, user); !ok) return make_unexpected(ok.error());
    if (auto ok = do_open_entry(service, user); !ok) return make_unexpected(ok.error());
    // shared_from_this throws std::bad_weak_ptr when no shared_ptr owns the store. The names are
    // copied, so the caller's views need not outlive the entry.
    return SecretEntry(shared_from_this(), std::string(service), std::string(user));
}

Result<std::string, SecretError> SecretStore::get(std::string_view service, std::string_view user) {
    if (auto ok = check_names(service, user); !ok) return make_unexpected(ok.error());
    return do_get(service, user);
}

Result<void, SecretError> SecretStore::set(std::string_view service, std::string_view user,
                                           std::string_view secret) {
    if (auto ok = check_names(service, user); !ok) return ok;
    // The UTF-8 check below would let a NUL through, and a backend that passes the secret on as a
    // C string would cut it there.
    if (secret.find('\0') != std::string_view::npos) {
        return make_unexpected(SecretError::failure("secret contains a NUL character"));
    }
    auto bytes = utf16_size_in_bytes(secret);
    if (!bytes) return make_unexpected(bytes.error());
    // The limit is inclusive: 1280 ASCII characters make exactly 2560 bytes and pass, while 1281
    // make 2562 and are refused.
    if (*bytes > kMaxSecretUtf16Bytes) return make_unexpected(SecretError::too_large(*bytes));
    return do_set(service, user, secret);
}

Result<void, SecretError> SecretStore::remove(std::string_view service, std::string_view user) {
    if (auto ok = check_names(service, user); !ok) return ok;
    return do_remove(service, user);
}

void MemorySecretStore::fail(Operation op, std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    if (message) {
        faults_[op] = std::move(*message);
    } else {
        faults_.erase(op);
    }
}

std::optional<std::string> MemorySecretStore::peek(std::string_view service,
                                                   std::string_view user) const {
    std::lock_guard lock(mutex_);
    auto it = secrets_.find({std::string(service), std::string(user)});
    if (it == secrets_.end()) return std::nullopt;
    // Returns a copy, made while the lock is still held, so a later write cannot change what the
    // caller got.
    return it->second;
}

std::size_t MemorySecretStore::size() const {
    std::lock_guard lock(mutex_);
    return secrets_.size();
}

// Call with mutex_ held. It does not lock by itself, because the hooks already hold the mutex and
// std::mutex is not recursive.
std::optional<SecretError> MemorySecretStore::fault(Operation op) const {
    auto it = faults_.find(op);
    if (it == faults_.end()) return std::nullopt;
    return SecretError::failure(it->second);
}

Result<void, SecretError> MemorySecretStore::do_open_entry(std::string_view, std::string_view) {
    std::lock_guard lock(mutex_);
    if (auto error = fault(Operation::OpenEntry)) return make_unexpected(*error);
    return {};
}

Result<std::string, SecretError> MemorySecretStore::do_get(std::string_view service,
                                                           std::string_view user) {
    std::lock_guard lock(mutex_);
    if (auto error = fault(Operation::Get)) return make_unexpected(*error);
    auto it = secrets_.find({std::string(service), std::string(user)});
    if (it == secrets_.end()) return make_unexpected(SecretError::not_found());
    return it->second;
}

Result<void, SecretError> MemorySecretStore::do_set(std::string_view service, std::string_view user,
                                                    std::string_view secret) {
    std::lock_guard lock(mutex_);
    // A fault returns before the write, so an earlier secret under these names stays as it was.
    if (auto error = fault(Operation::Set)) return make_unexpected(*error);
    secrets_[{std::string(service), std::string(user)}] = std::string(secret);
    return {};
}

Result<void, SecretError> MemorySecretStore::do_remove(std::string_view service,
                                                       std::string_view user) {
    std::lock_guard lock(mutex_);
    if (auto error = fault(Operation::Remove)) return make_unexpected(*error);
    // The map holds at most one secret per pair of names, so erase returns 1 or 0, and 0 means
    // there was nothing to delete.
    if (secrets_.erase({std::string(service), std::string(user)}) == 0) {
        return make_unexpected(SecretError::not_found());
    }
    return {};
}

}  // namespace quorvy
