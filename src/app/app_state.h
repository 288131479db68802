#pragma once
// The application's one shared state object and the cell that holds it. The set-up sequence
// builds the state and stores it once; commands that arrive before that wait for it, so that
// the interface never sees a half-started program (a signed-in user shown as signed out).
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app_paths.h"
#include "app/pending_auth_store.h"
#include "capture/bulk_scan.h"
#include "sync/local/echo_registry.h"
#include "utils/runtime.h"

namespace quorvy {

class Database;
class ApiClient;
class Desktop;
class SyncControl;
class CloudFilter;
namespace sync {
class FileLocks;
}  // namespace sync
namespace capture {
class PrintWatcherSlot;
struct ScannerSlot;
}  // namespace capture
class Updater;
class SyncEngine;
class SyncScheduler;
class OfflineManager;
class LocalWipe;
class DriveRelocation;
class FileWatcher;

// Built once by the set-up sequence, never replaced, alive until the process ends. Every
// command and background task reaches the shared objects through it.
struct AppState {
    AppPaths paths;  // data_dir, config_dir, cache_dir, db_path, logs_dir
    std::shared_ptr<Database> db;
    std::shared_ptr<ApiClient> api_client;
    // The scheduler, the drive structure and the folder watcher.
    std::shared_ptr<SyncControl> sync;
    // The engine's objects; null while the program runs without a sync engine.
    std::shared_ptr<SyncEngine> sync_engine;
    std::shared_ptr<SyncScheduler> sync_scheduler;
    std::shared_ptr<OfflineManager> offline_manager;
    // The watcher slot: the drive folder's watcher and its local-change task (started by the
    // sign-in, stopped by the session end); null while the program runs without a sync engine.
    std::shared_ptr<FileWatcher> file_watcher;
    // The wipe of the local drive data at sign-out.
    std::shared_ptr<LocalWipe> local_wipe;
    // The move of the drive folder to another place (set_drive_folder).
    std::shared_ptr<DriveRelocation> drive_relocation;
    // The program's pools, clock and stop request (utils/runtime.h).
    std::shared_ptr<Runtime> runtime;
    // The print-folder watcher (empty until started) and the scanner thread's service (empty
    // when the thread could not be started).
    std::shared_ptr<capture::PrintWatcherSlot> print_watcher;
    std::shared_ptr<capture::ScannerSlot> scanner_service;
    // The server locks this process holds, with their renewal and opened-file monitor tasks.
    std::shared_ptr<sync::FileLocks> file_locks;
    // The window, tray, events and dialogs. Set by the set-up; cleared by the shutdown after
    // every task has ended and before the desktop is destroyed, so a late caller finds none.
    // Load it once per use.
    std::atomic<Desktop*> desktop{nullptr};
    // The web application's origin from the service configuration (config.json or the built-in
    // value); the page builds the browser sign-in address from it.
    std::string web_app_url;
    // The drive folder's one sync root: the drive tree, the engine, the file commands and the
    // Cloud Files callbacks all use it (its context is set by the set-up).
    std::shared_ptr<CloudFilter> cloud_filter;
    // The program's own writes in the drive: every drive writer records them here, and the
    // watcher and the sync root's guard consult it.
    std::shared_ptr<EchoSuppressionRegistry> echo_registry =
        std::make_shared<EchoSuppressionRegistry>();
    // The folders a bulk-upload scan handed out; the upload takes root files only from them.
    std::shared_ptr<capture::ScannedFolderRegistry> scanned_folders =
        std::make_shared<capture::ScannedFolderRegistry>();
    // The one-shot migration of legacy stubs at start; joined when the state goes.
    std::jthread legacy_stub_migration;
    // The program's updater; null when updates are not configured here.
    std::shared_ptr<Updater> updater;

    // The browser sign-in result kept for check_pending_auth. The set-up puts in the store the
    // window handlers use, bound to pending_auth.json; this one keeps results in memory only.
    std::shared_ptr<PendingAuthStore> pending_auth = std::make_shared<PendingAuthStore>();
};

// Set once, then read by everyone. Thread-safe.
class AppStateCell {
  public:
    using Continuation = std::function<void(const std::shared_ptr<AppState>&)>;

    // Stores the state and then runs the waiting continuations on this thread, in the order
    // they were queued. Storing twice, or storing no state, is a broken invariant.
    void set(std::shared_ptr<AppState> state) {
        if (!state) throw std::logic_error("AppStateCell::set: no state");
        std::vector<Continuation> waiting;
        {
            std::lock_guard lock(mutex_);
            if (state_) throw std::logic_error("AppStateCell::set: state already stored");
            state_ = std::move(state);
            waiting.swap(waiting_);
        }
        ready_.notify_all();
        for (auto& then : waiting) then(state_);
    }

    // The state, or none while the set-up has not stored it.
    std::shared_ptr<AppState> try_get() const {
        std::lock_guard lock(mutex_);
        return state_;
    }

    // Runs `then` with the state: at once on this thread when it is stored, otherwise on the
    // thread that stores it. Nothing blocks while waiting.
    void when_set(Continuation then) {
        std::shared_ptr<AppState> state;
        {
            std::lock_guard lock(mutex_);
            if (!state_) {
                waiting_.push_back(std::move(then));
                return;
            }
            state = state_;
        }
        then(state);
    }

    // Blocks until the state is stored.
    std::shared_ptr<AppState> wait() const {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return state_ != nullptr; });
        return state_;
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable ready_;
    std::shared_ptr<AppState> state_;
    std::vector<Continuation> waiting_;
};

}  // namespace quorvy
