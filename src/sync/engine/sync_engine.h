#pragma once
// The sync engine: one run brings the sync state and the drive folder in step with the server
// and then sends the local changes up. run_sync is the only way in; it keeps runs away from a
// drive move or wipe and from each other, checks that the service can be reached and runs one
// cycle.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "services/api_types.h"
#include "services/transfer_client.h"
#include "sync/engine/offline_manager.h"
#include "sync/engine/run_gate.h"
#include "sync/remote/conflicts.h"
#include "sync/sync_error.h"
#include "sync/sync_status.h"
#include "sync/tree/folder_structure.h"
#include "utils/clock.h"
#include "utils/result.h"

namespace quorvy {

class ApiClient;
class CloudFilter;
class Database;
class EchoSuppression;
class EventSink;
class FileOps;

// What a cycle needs of the drive tree.
class SyncDrive {
  public:
    virtual ~SyncDrive() = default;
    // Starts the sync root at `root`; the outcome is the drive tree's to log.
    virtual void start_sync_root(const std::filesystem::path& root) = 0;
    // The full build of the drive from a snapshot (no cursor stored).
    virtual std::vector<ApplyItemError> build_from_snapshot(const std::filesystem::path& root,
                                                            const ChangesResponse& snapshot) = 0;
    // The changes of a delta (or of a snapshot forced while a cursor is stored).
    virtual std::vector<ApplyItemError> apply_changes(const std::filesystem::path& root,
                                                      const ChangesResponse& delta) = 0;
    virtual EchoSuppression& suppression() = 0;
    // The file operations and the sync root (none: no on-demand files) downloads write through.
    virtual FileOps& files() = 0;
    virtual CloudFilter* sync_root() = 0;
    virtual ConflictDriveOps& conflict_ops() = 0;
    // Brings the downloaded contents below `root` under the limit in MiB: answers the number
    // of files evicted, or the text of the failure.
    virtual Result<std::uint32_t, std::string> evict_cache(const std::filesystem::path& root,
                                                           std::int64_t max_cache_size_mb) = 0;
};

struct SyncSummary {
    std::uint32_t pulled = 0;
    std::uint32_t pushed = 0;
    std::uint32_t conflicts = 0;
};

struct SyncEngineParts {
    std::shared_ptr<ApiClient> api;
    std::shared_ptr<Database> db;
    std::filesystem::path drive_root;
    std::shared_ptr<OfflineManager> offline;
    std::shared_ptr<SyncDrive> drive;
    std::shared_ptr<const Clock> clock;
    // The page's event sink, or null while there is none.
    std::function<EventSink*()> events;
    TransferSettings transfer;
    std::chrono::milliseconds heartbeat_limit = kHeartbeatLimit;
    std::uint32_t snapshot_page_size = 1000;
};

class SyncEngine {
  public:
    explicit SyncEngine(SyncEngineParts parts);

    // One run: DriveUnderMaintenance while a move or wipe holds or asks for the maintenance lock
    // (nothing asked, status untouched); Offline when the heartbeat fails; AlreadySyncing while
    // another run is in progress (after the heartbeat); otherwise the cycle's result. The status
    // ends Idle, Offline (a Network failure, which also marks the network offline) or Error.
    Result<SyncSummary, SyncError> run_sync();

    SyncStatus status() const;
    bool has_activity() const { return has_activity_.load(); }

    // A copy of the drive folder path; only a drive move replaces it (under maintenance()).
    std::filesystem::path drive_root() const;
    void set_drive_root(std::filesystem::path root);

    // Held for writing by a drive move or the wipe; waits for a run in progress.
    MaintenanceLock& maintenance() { return gate_.maintenance(); }
    bool run_in_progress() const { return gate_.run_in_progress(); }

    ConflictBook& pending_conflicts() { return conflicts_; }
    // resolve_conflict's body: the failure is the command's text.
    Result<void, std::string> resolve_conflict(std::string_view file_id,
                                               std::string_view resolution);

    OfflineManager& offline_manager() { return *parts_.offline; }
    Database& db() { return *parts_.db; }

  private:
    Result<SyncSummary, SyncError> run_cycle();
    void auto_download(const std::filesystem::path& root);
    void set_status(SyncStatus status);

    SyncEngineParts parts_;
    SyncRunGate gate_;
    ConflictBook conflicts_;
    mutable std::mutex status_mutex_;
    SyncStatus status_ = SyncStatus::Idle;
    mutable std::shared_mutex root_mutex_;
    std::filesystem::path root_;
    std::atomic<bool> has_activity_{false};
    // When this engine was made; the first cycle removes what downloads of earlier runs of the
    // program left unfinished (only runs touch the flag, one at a time).
    SystemTime started_;
    bool parts_swept_ = false;
};

}  // namespace quorvy
