#pragma once
// The sync machinery as the sign-in, settings and window code steer it: the engine, its
// scheduler and the drive tree.
#include <memory>

#include "sync/local/watcher_slot.h"
#include "sync/engine/sync_control.h"
#include "sync/engine/sync_engine.h"
#include "sync/engine/scheduler.h"

namespace quorvy {

// What the scheduler runs: one run of the engine, its summary dropped.
class EngineRunner final : public SyncRunner {
  public:
    explicit EngineRunner(std::shared_ptr<SyncEngine> engine) : engine_(std::move(engine)) {}
    Result<void, SyncError> run_sync() override;

  private:
    std::shared_ptr<SyncEngine> engine_;
};

// What the control needs of the drive tree besides a cycle's work.
class DriveStructure {
  public:
    virtual ~DriveStructure() = default;
    // Creates the drive folder's root structure; the failure is the system's error text.
    virtual Result<void, std::string> ensure_drive_structure(
        const std::filesystem::path& drive_folder) = 0;
};

class EngineSyncControl final : public SyncControl {
  public:
    // Without a file watcher, start_file_watcher only logs.
    EngineSyncControl(std::shared_ptr<SyncEngine> engine, std::shared_ptr<SyncScheduler> scheduler,
                      std::shared_ptr<DriveStructure> structure,
                      std::shared_ptr<FileWatcher> file_watcher = nullptr);

    bool is_scheduler_running() override;
    void start_scheduler() override;
    Result<void, std::string> manual_sync() override;
    Result<void, std::string> request_sync() override;
    void set_sync_interval(std::uint64_t seconds) override;
    Result<void, std::string> ensure_drive_structure(const std::string& drive_folder) override;
    void start_file_watcher() override;
    // Stops the file watcher, then the scheduler's loops.
    void shutdown() override;

  private:
    std::shared_ptr<SyncEngine> engine_;
    std::shared_ptr<SyncScheduler> scheduler_;
    std::shared_ptr<DriveStructure> structure_;
    std::shared_ptr<FileWatcher> file_watcher_;
};

}  // namespace quorvy
