/*
 * Registers a folder as a cloud sync root with the backend, connects it and takes it down again.
 * `set_context` must come before `start_sync_root`, which does the work in `start_locked`: it
 * prepares the folder and icon, registers, and connects with retries and two rounds of recovery.
 * `start_mutex_` serialises starting, stopping and disconnecting, and smaller mutexes guard the
 * context, root key, connection key and listener. `connected_` is atomic, so an already started
 * root is recognised without a lock.
 */
#include "sync/drive/cloud_filter.h"

#include <thread>

#include "platform/file_ops.h"
#include "sync/drive/drive_icon.h"
#include "sync/drive_keys.h"
#include "utils/logger.h"

namespace quorvy {
namespace {

namespace fs = std::filesystem;
namespace cf = cloud_files;

constexpr auto log = target_logger<"quorvy_desktop_lib::sync::cloud_filter">;

std::string error_text(const cf::CloudFilesError& e) {
    return e.message();
}

}  // namespace

CloudFilter::CloudFilter(std::shared_ptr<cf::CloudFiles> backend, CloudFilterSettings settings,
                         EchoSuppression& suppression)
    : backend_(std::move(backend)), settings_(std::move(settings)), suppression_(suppression) {
    // The other methods use the clock without a null test, so a default is filled in here.
    if (!settings_.clock) settings_.clock = std::make_shared<SystemClock>();
}

// The callbacks given to the backend capture a raw `this`, so the connection must be closed before
// the object's members go.
CloudFilter::~CloudFilter() {
    disconnect();
}

// Closes the connection but keeps the registration, unlike `stop_sync_root`. The exchange makes a
// second call do nothing, and the start lock makes it wait for a start in progress.
void CloudFilter::disconnect() {
    std::lock_guard lock(start_mutex_);
    if (connected_.exchange(false)) {
        std::lock_guard key_lock(connection_mutex_);
        if (connection_key_ != 0) backend_->disconnect_sync_root(connection_key_);
    }
}

// The first context stays for the object's lifetime; a later call changes nothing and returns
// false.
bool CloudFilter::set_context(CloudFilterContext context) {
    std::lock_guard lock(context_mutex_);
    if (context_) return false;
    context_ = std::move(context);
    return true;
}

bool CloudFilter::has_context() const {
    std::lock_guard lock(context_mutex_);
    return context_.has_value();
}

void CloudFilter::pause(std::chrono::milliseconds duration) const {
    settings_.clock->sleep_for(settings_.stop, duration);
}

SystemTime CloudFilter::wall_now() const {
    return settings_.clock->now();
}

std::string CloudFilter::registered_root_key() const {
    std::lock_guard lock(root_key_mutex_);
    return root_key_;
}

// Returns nothing when no icon folder is set or the write fails. That does not stop a start:
// `start_locked` then registers without the branding.
std::optional<fs::path> CloudFilter::write_drive_icon() {
    if (settings_.icon_folder.empty()) return std::nullopt;
    std::error_code ec;
    fs::create_directories(settings_.icon_folder, ec);
    const auto path = settings_.icon_folder / "QuorvyDrive.ico";
    // `symlink_status` does not follow links, so even a dangling link of this name counts as
    // present and is left alone.
    if (fs::exists(fs::symlink_status(path, ec))) return path;  // never refreshed
    const auto bytes = drive_icon_bytes();
    const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto written = make_system_file_ops()->write_file(path, data, WriteMode::NoReplace,
                                                          temporary_path_beside(path));
        !written) {
        log()->warn("cloud_filter: could not write drive icon: {}", written.error().message());
        return std::nullopt;
    }
    return path;
}

cf::SyncRootRegistration CloudFilter::registration_for(const fs::path& root,
                                                       const fs::path& icon) const {
    cf::SyncRootRegistration registration;
    registration.root = root;
    registration.id = settings_.sync_root_id;
    registration.display_name = settings_.display_name;
    registration.provider_name = settings_.provider_name;
    registration.provider_version = settings_.provider_version;
    registration.provider_id = settings_.provider_id;
    registration.icon = icon;
    return registration;
}

// The branded registration (display name and icon) kept with the root.
bool CloudFilter::register_shell_provider(const fs::path& root, const fs::path& icon) {
    const auto registration = registration_for(root, icon);
    if (auto done = backend_->register_sync_root(registration, cf::RegisterMode::Update); done) {
        log()->debug("cloud_filter: shell provider registered");
        return true;
    }
    backend_->unregister_sync_root(root);
    if (auto again = backend_->register_sync_root(registration, cf::RegisterMode::Fresh); !again) {
        log()->debug(
            "cloud_filter: shell provider registration unavailable ({}); using "
            "filter-only registration",
            error_text(again.error()));
        return false;
    }
    log()->debug("cloud_filter: shell provider registered after clearing stale state");
    return true;
}

// Registers without display name and icon. A failure is only logged, because the root may already
// be registered; the connect that follows shows whether it is usable.
void CloudFilter::register_sync_root(const fs::path& root, cf::RegisterMode mode) {
    auto registration = registration_for(root, {});
    registration.display_name.clear();
    if (auto done = backend_->register_sync_root(registration, mode); !done) {
        log()->debug(
            "cloud_filter: filter register returned {} (continuing — likely already "
            "registered)",
            error_text(done.error()));
    }
}

Result<cf::ConnectionKey, std::string> CloudFilter::connect_sync_root(const fs::path& root) {
    cf::SyncRootCallbacks callbacks;
    callbacks.fetch_data = [this](const auto& info, const auto& params) {
        on_fetch_data(info, params);
    };
    callbacks.cancel_fetch_data = [this](const auto& info, const auto& params) {
        on_cancel_fetch_data(info, params);
    };
    callbacks.notify_delete = [this](const auto& info, const auto& params) {
        on_notify_delete(info, params);
    };
    callbacks.notify_rename = [this](const auto& info, const auto& params) {
        on_notify_rename(info, params);
    };
    // At least one attempt is made even if the setting is 0 or negative. The pause falls between
    // attempts only: three attempts mean two pauses.
    const int attempts = std::max(settings_.connect_attempts, 1);
    std::string last;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        auto key = backend_->connect_sync_root(root, callbacks);
        if (key) return *key;
        last = error_text(key.error());
        if (attempt < attempts) {
            log()->warn("cloud_filter: connect attempt {} failed ({}); retrying", attempt, last);
            pause(settings_.connect_retry_delay);
        }
    }
    log()->error("cloud_filter: failed to connect sync root after {} attempts: {}", attempts, last);
    return make_unexpected(last);
}

// The first test is a quick way out without a lock. The second is needed because another thread
// may have finished starting while this one waited. Only the call that made the connection reaches
// the listener; those that find the root connected return before it.
bool CloudFilter::start_sync_root(const fs::path& root) {
    if (connected_.load()) return true;
    {
        std::lock_guard lock(start_mutex_);
        if (connected_.load()) return true;
        if (!start_locked(root)) return false;
    }
    // Outside the start lock: the listener may start the root itself.
    std::lock_guard listener_lock(listener_mutex_);
    // Runs with `listener_mutex_` held, so the listener must not call `set_connected_listener`,
    // which locks the same mutex. A call to `start_sync_root` from it returns at the first test
    // while the root is connected.
    if (connected_listener_) connected_listener_(root);
    return true;
}

void CloudFilter::set_connected_listener(std::function<void(const fs::path&)> listener) {
    std::lock_guard lock(listener_mutex_);
    connected_listener_ = std::move(listener);
}

// Needs `start_mutex_` held, which also guards `failed_start_`. It makes up to three rounds of
// registering and connecting, each after the first preceded by an unregister and a pause. A
// missing context or an unavailable backend returns false without starting the cooldown.
bool CloudFilter::start_locked(const fs::path& root) {
    if (!has_context()) {
        log()->warn("cloud_filter: context not initialised; cannot start sync root");
        return false;
    }
    const auto key = drive_path_key(root.string());
    // No on-demand files on this machine: nothing to try, nothing to wait for.
    if (!backend_->is_available()) return false;
    // A failed start is not repeated, with its sleeps, for every placeholder that asks.
    const SteadyTime now = settings_.clock->steady_now();
    // Holds back only the same root; another key is tried at once.
    if (failed_start_ && failed_start_->first == key &&
        now - failed_start_->second < settings_.failed_start_cooldown) {
        return false;
    }
    // Reads the clock again instead of using `now`, because the retries may have taken long. If a
    // start begins at second 0 and fails at second 20, a cooldown of 60 seconds ends at 80, not at
    // 60.
    const auto give_up = [&] {
        failed_start_ = std::make_pair(key, settings_.clock->steady_now());
        return false;
    };

    // A crash of an earlier run leaves its mount behind, dead: every call on the folder would
    // fail until it is detached.
    if (backend_->detach_stale_mount(root)) {
        log()->info("cloud_filter: detached a stale mount at {}", root.string());
    }
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec)
        log()->warn("cloud_filter: could not create drive root {}: {}", root.string(),
                    ec.message());
    {
        // Trailing backslashes are cut, so a key ending in "\\" is stored without them. The key is
        // set before connecting, so it is already there when the backend can first call back.
        std::string stored = key;
        while (!stored.empty() && stored.back() == '\\') stored.pop_back();
        std::lock_guard key_lock(root_key_mutex_);
        root_key_ = std::move(stored);
    }

    const auto icon = write_drive_icon();
    // The plain registration is the fallback both for a missing icon and for a refused branded
    // registration.
    if (!icon || !register_shell_provider(root, *icon)) {
        register_sync_root(root, cf::RegisterMode::Update);
    }
    auto connection = connect_sync_root(root);
    if (!connection) {
        log()->warn(
            "cloud_filter: connect failed; clearing stale registration at {} and "
            "re-registering",
            root.string());
        backend_->unregister_sync_root(root);
        pause(settings_.recovery_delay);
        const auto again_icon = write_drive_icon();
        // Connects again only if the branded registration succeeded; otherwise the old error stays
        // in `connection` and leads to the last round.
        if (again_icon && register_shell_provider(root, *again_icon)) {
            connection = connect_sync_root(root);
        }
    }
    if (!connection) {
        // The last round gives up the branding and registers afresh, without name and icon. If
        // this connect fails too, the start has failed.
        backend_->unregister_sync_root(root);
        pause(settings_.recovery_delay);
        register_sync_root(root, cf::RegisterMode::Fresh);
        connection = connect_sync_root(root);
        if (!connection) return give_up();
    }
    {
        std::lock_guard key_lock(connection_mutex_);
        // Stored before `connected_` turns true, so that whoever sees the root as connected finds
        // its key in place.
        connection_key_ = *connection;
    }
    failed_start_.reset();
    connected_.store(true);
    log()->debug("cloud_filter: sync root connected at {} (connection key {})", root.string(),
                 *connection);
    return true;
}

// Disconnects first and unregisters after. The unregister runs even when nothing was connected,
// which also clears a registration left from earlier.
void CloudFilter::stop_sync_root(const fs::path& root) {
    // Under the start lock, so that a start in progress cannot leave a connection behind.
    std::lock_guard lock(start_mutex_);
    if (connected_.exchange(false)) {
        std::lock_guard key_lock(connection_mutex_);
        if (connection_key_ != 0) backend_->disconnect_sync_root(connection_key_);
    }
    if (auto removed = backend_->unregister_sync_root(root); !removed) {
        log()->debug("cloud_filter: unregister returned {} (may not have been registered)",
                     error_text(removed.error()));
    } else {
        log()->debug("cloud_filter: sync root unregistered");
    }
    // An explicit stop ends the cooldown, so the next start is tried at once.
    failed_start_.reset();
}

void CloudFilter::warn_cloud_filter_unavailable() {
    // The exchange lets only the first call through, even with several threads, so the warning
    // appears once per object.
    if (fallback_warned_.exchange(true)) return;
    log()->warn(
        "cloud_filter: Cloud Filter API unavailable — falling back to legacy sidecars. Files "
        "opened from Explorer may not hydrate on this machine. Ensure the drive folder is on a "
        "local NTFS volume and Cloud Files is enabled.");
}

}  // namespace quorvy
