#pragma once
// The credential store: secrets kept per (service, user) by the desktop's Secret Service, or in
// memory for tests. There is deliberately no plain-file backend: a secret that cannot go into the
// platform store is not kept at all.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "utils/result.h"

namespace quorvy {

// The most a secret may take, measured in its UTF-16 form: the limit of the platform store whose
// behaviour the program keeps (1280 UTF-16 code units).
inline constexpr std::size_t kMaxSecretUtf16Bytes = 2560;

class SecretError {
  public:
    enum class Kind {
        NotFound,  // no such credential; a normal answer, not a failure of the store
        TooLarge,  // the secret exceeds kMaxSecretUtf16Bytes; nothing was written
        Failure,   // the store could not be reached or refused the operation
    };

    static SecretError not_found() { return {Kind::NotFound, "No matching entry found"}; }
    static SecretError too_large(std::size_t utf16_bytes);
    static SecretError failure(std::string message) { return {Kind::Failure, std::move(message)}; }

    Kind kind() const { return kind_; }
    // The store's own description. Never holds the secret.
    const std::string& message() const { return message_; }

    bool operator==(const SecretError&) const = default;

  private:
    SecretError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

// The UTF-16 size in bytes of a UTF-8 text, or a failure when the text is not valid UTF-8.
Result<std::size_t, SecretError> utf16_size_in_bytes(std::string_view utf8);

class SecretStore;

// One credential of a store, named by service and user. Holding an entry touches nothing in the
// store; each call is one blocking round trip.
class SecretEntry {
  public:
    const std::string& service() const { return service_; }
    const std::string& user() const { return user_; }

    // The stored secret; NotFound when the credential does not exist.
    Result<std::string, SecretError> get() const;
    // Creates or replaces the credential.
    Result<void, SecretError> set(std::string_view secret) const;
    // Deletes the credential; NotFound when it did not exist.
    Result<void, SecretError> remove() const;

  private:
    friend class SecretStore;
    SecretEntry(std::shared_ptr<SecretStore> store, std::string service, std::string user)
        : store_(std::move(store)), service_(std::move(service)), user_(std::move(user)) {}

    std::shared_ptr<SecretStore> store_;
    std::string service_;
    std::string user_;
};

// The store behind the entries. The public calls check what every backend shares (names, text,
// the size limit) and hand the rest to the backend; they are safe to call from any thread.
// Stores are owned by std::shared_ptr (make_shared): their entries keep them alive.
class SecretStore : public std::enable_shared_from_this<SecretStore> {
  public:
    virtual ~SecretStore() = default;

    // An entry for (service, user); fails for a name the store cannot hold (empty, not UTF-8).
    Result<SecretEntry, SecretError> open_entry(std::string_view service, std::string_view user);

    Result<std::string, SecretError> get(std::string_view service, std::string_view user);
    Result<void, SecretError> set(std::string_view service, std::string_view user,
                                  std::string_view secret);
    Result<void, SecretError> remove(std::string_view service, std::string_view user);

  protected:
    // A backend that can refuse an entry before any credential is touched overrides this.
    virtual Result<void, SecretError> do_open_entry(std::string_view /*service*/,
                                                    std::string_view /*user*/) {
        return {};
    }
    virtual Result<std::string, SecretError> do_get(std::string_view service,
                                                    std::string_view user) = 0;
    virtual Result<void, SecretError> do_set(std::string_view service, std::string_view user,
                                             std::string_view secret) = 0;
    virtual Result<void, SecretError> do_remove(std::string_view service,
                                                std::string_view user) = 0;
};

// The Secret Service (org.freedesktop.secrets) on the session bus, through libsecret. Items carry
// the attributes "service" and "user" and are written to the default collection.
class LibsecretStore final : public SecretStore {
  public:
    // Every call gives up (and fails) after `call_timeout`, so that a Secret Service that waits
    // for a prompt nobody can answer does not hold the caller forever.
    explicit LibsecretStore(std::chrono::milliseconds call_timeout = std::chrono::seconds(10));

  protected:
    Result<std::string, SecretError> do_get(std::string_view service,
                                            std::string_view user) override;
    Result<void, SecretError> do_set(std::string_view service, std::string_view user,
                                     std::string_view secret) override;
    Result<void, SecretError> do_remove(std::string_view service, std::string_view user) override;

  private:
    std::chrono::milliseconds call_timeout_;
};

// Secrets in process memory, with failures that tests can switch on per operation.
class MemorySecretStore final : public SecretStore {
  public:
    enum class Operation { OpenEntry, Get, Set, Remove };

    // While set, `op` fails with SecretError::failure(message); std::nullopt switches it off.
    void fail(Operation op, std::optional<std::string> message);
    // The stored secret, bypassing the store's checks and faults.
    std::optional<std::string> peek(std::string_view service, std::string_view user) const;
    std::size_t size() const;

  protected:
    Result<void, SecretError> do_open_entry(std::string_view service,
                                            std::string_view user) override;
    Result<std::string, SecretError> do_get(std::string_view service,
                                            std::string_view user) override;
    Result<void, SecretError> do_set(std::string_view service, std::string_view user,
                                     std::string_view secret) override;
    Result<void, SecretError> do_remove(std::string_view service, std::string_view user) override;

  private:
    std::optional<SecretError> fault(Operation op) const;

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> secrets_;
    std::map<Operation, std::string> faults_;
};

}  // namespace quorvy
