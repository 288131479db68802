// The Secret Service backend of SecretStore.
#include <fmt/format.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>

#include "platform/secret_store.h"

namespace quorvy {
namespace {

// Built once, on first use, and kept for the life of the process, so the returned pointer stays
// valid.
const SecretSchema* credential_schema() {
    static const SecretSchema schema = [] {
        // Zero-filling leaves the attribute slots after the second without a name, which is how
        // libsecret finds the end of the list.
        SecretSchema s{};
        s.name = "com.quorvy.desktop.Credential";
        // With no flags set, libsecret matches the schema name as well as the attributes, so
        // changing the name would hide the items already stored.
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// Cancels the libsecret call when it runs past its time. The synchronous calls spin a private
// main context, so a GLib timeout source cannot reach them; a cancellable can, from any thread.
class CallDeadline {
  public:
    // The watchdog uses cancellable_ as soon as it starts, so cancellable_ has to stay declared
    // ahead of watchdog_: members are initialised in declaration order.
    explicit CallDeadline(std::chrono::milliseconds timeout)
        : cancellable_(g_cancellable_new()), watchdog_([this, timeout](std::stop_token stop) {
              std::mutex mutex;
              std::condition_variable_any wake;
              std::unique_lock lock(mutex);
              // The predicate is constantly false, so the wait ends only on timeout or on a stop
              // request, and returns false in both cases. The stop check that follows tells them
              // apart: a finished call must not be cancelled.
              if (!wake.wait_for(lock, stop, timeout, [] { return false; })) {
                  if (!stop.stop_requested()) g_cancellable_cancel(cancellable_);
              }
          }) {}

    ~CallDeadline() {
        watchdog_.request_stop();
        // Joined before the unref, since the thread may still be about to cancel through the
        // pointer. The stop request ends the wait early, so a call that took 20 ms does not sit
        // out a 10 s timeout here.
        watchdog_.join();
        g_object_unref(cancellable_);
    }

    CallDeadline(const CallDeadline&) = delete;
    CallDeadline& operator=(const CallDeadline&) = delete;

    GCancellable* cancellable() const { return cancellable_; }
    bool expired() const { return g_cancellable_is_cancelled(cancellable_) != FALSE; }

  private:
    GCancellable* cancellable_;
    std::jthread watchdog_;
};

// Takes ownership of `error`, which may be null, and frees it; callers must not use it afterwards.
// When the deadline has fired, its own message replaces the library's text about a cancelled
// operation.
SecretError call_failure(GError* error, const CallDeadline& deadline,
                         std::chrono::milliseconds timeout) {
    std::string message =
        deadline.expired()
            ? fmt::format("the Secret Service did not answer within {} ms", timeout.count())
            : std::string(error != nullptr ? error->message : "unknown Secret Service failure");
    g_clear_error(&error);
    return SecretError::failure(std::move(message));
}

}  // namespace

LibsecretStore::LibsecretStore(std::chrono::milliseconds call_timeout)
    : call_timeout_(call_timeout) {}

Result<std::string, SecretError> LibsecretStore::do_get(std::string_view service,
                                                        std::string_view user) {
    // libsecret takes NUL-terminated strings, which a string_view does not promise. The name
    // checks in SecretStore have refused embedded NULs, so c_str() gives the whole name.
    const std::string service_z(service);
    const std::string user_z(user);
    CallDeadline deadline(call_timeout_);
    GError* error = nullptr;
    gchar* secret =
        secret_password_lookup_sync(credential_schema(), deadline.cancellable(), &error, "service",
                                    service_z.c_str(), "user", user_z.c_str(), nullptr);
    // Tested ahead of the null check: the lookup returns null both on failure and when nothing
    // matches, and only `error` separates the two.
    if (error != nullptr) {
        secret_password_free(secret);
        return make_unexpected(call_failure(error, deadline, call_timeout_));
    }
    if (secret == nullptr) return make_unexpected(SecretError::not_found());
    std::string value(secret);
    secret_password_free(secret);  // wipes the library's copy
    return value;
}

Result<void, SecretError> LibsecretStore::do_set(std::string_view service, std::string_view user,
                                                 std::string_view secret) {
    const std::string service_z(service);
    const std::string user_z(user);
    // The label mirrors the credential's target name elsewhere: user, a dot, the service.
    const std::string label = fmt::format("{}.{}", user, service);
    // A copy of our own, both for the terminating NUL and so that it can be overwritten after the
    // call.
    std::string secret_z(secret);
    CallDeadline deadline(call_timeout_);
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                   secret_z.c_str(), deadline.cancellable(), &error, "service",
                                   service_z.c_str(), "user", user_z.c_str(), nullptr);
    // Wiped before the result is looked at, so the failure path clears the copy too. A plain
    // memset on a buffer that is not read again could be optimised away.
    explicit_bzero(secret_z.data(), secret_z.size());
    if (!stored || error != nullptr) {
        return make_unexpected(call_failure(error, deadline, call_timeout_));
    }
    return {};
}

Result<void, SecretError> LibsecretStore::do_remove(std::string_view service,
                                                    std::string_view user) {
    const std::string service_z(service);
    const std::string user_z(user);
    CallDeadline deadline(call_timeout_);
    GError* error = nullptr;
    const gboolean removed =
        secret_password_clear_sync(credential_schema(), deadline.cancellable(), &error, "service",
                                   service_z.c_str(), "user", user_z.c_str(), nullptr);
    // FALSE from the clear call can mean a failure or no matching item, so the error is examined
    // before `removed`.
    if (error != nullptr) {
        return make_unexpected(call_failure(error, deadline, call_timeout_));
    }
    if (!removed) return make_unexpected(SecretError::not_found());
    return {};
}

}  // namespace quorvy
