/*
 * Steers the sync machinery by passing calls on to the scheduler, the drive tree and the file
 * watcher, with sync errors turned into text for the callers. EngineRunner works in the other
 * direction: it is the adapter through which a SyncRunner's user runs the engine. The one order
 * that matters is in shutdown, where the watcher stops before the scheduler.
 */
#include "sync/engine/engine_sync_control.h"

#include "utils/logger.h"

namespace quorvy {
namespace {

constexpr auto log = target_logger<"quorvy_desktop_lib::sync">;

}  // namespace

Result<void, SyncError> EngineRunner::run_sync() {
    // A successful run's value is dropped; an error is moved on unchanged.
    auto done = engine_->run_sync();
    if (!done) return make_unexpected(std::move(done.error()));
    return {};
}

EngineSyncControl::EngineSyncControl(std::shared_ptr<SyncEngine> engine,
                                     std::shared_ptr<SyncScheduler> scheduler,
                                     std::shared_ptr<DriveStructure> structure,
                                     std::shared_ptr<FileWatcher> file_watcher)
    : engine_(std::move(engine)),
      scheduler_(std::move(scheduler)),
      structure_(std::move(structure)),
      file_watcher_(std::move(file_watcher)) {}

bool EngineSyncControl::is_scheduler_running() {
    return scheduler_->is_running();
}

void EngineSyncControl::start_scheduler() {
    scheduler_->start_scheduler();
}

// Reports the outcome of the scheduler's manual sync, and does not first check that the scheduler
// is running, as request_sync does.
Result<void, std::string> EngineSyncControl::manual_sync() {
    auto done = scheduler_->manual_sync();
    if (!done) return make_unexpected(done.error().to_string());
    return {};
}

Result<void, std::string> EngineSyncControl::request_sync() {
    if (!scheduler_->is_running())
        return make_unexpected(std::string("Sync scheduler not running"));
    // Success here means that the request was handed over, not that a sync has finished.
    scheduler_->request_sync();
    return {};
}

void EngineSyncControl::set_sync_interval(std::uint64_t seconds) {
    scheduler_->set_sync_interval(seconds);
}

Result<void, std::string> EngineSyncControl::ensure_drive_structure(
    const std::string& drive_folder) {
    return structure_->ensure_drive_structure(drive_folder);
}

void EngineSyncControl::start_file_watcher() {
    // A null watcher is a valid state, being the constructor's default, so shutdown tests for it
    // too.
    if (!file_watcher_) {
        log()->warn("File watcher not started: no folder watcher in this build");
        return;
    }
    file_watcher_->start();
}

void EngineSyncControl::shutdown() {
    // The local-change task asks the scheduler for syncs: it ends first.
    if (file_watcher_) file_watcher_->stop();
    scheduler_->shutdown();
}

}  // namespace quorvy
