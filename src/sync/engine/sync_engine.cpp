#include "sync/engine/sync_engine.h"

#include <malloc.h>

#include "database/connection.h"
#include "services/api_client.h"
#include "services/api_endpoints.h"
#include "sync/local/change_queue.h"
#include "sync/local/upload.h"
#include "sync/remote/download.h"
#include "sync/remote/fetcher.h"
#include "sync/tree/cache_eviction.h"
#include "utils/logger.h"

namespace quorvy {
namespace {

constexpr auto log = target_logger<"quorvy_desktop_lib::sync::sync_engine">;

constexpr const char* kCursorSetting = "last_synced_at";

// The server's record of `captured.id` as it is now: the delta feed from the captured change on
// holds every later one, the last the newest.
Result<std::optional<RemoteFile>, std::string> fetch_current_record(ApiClient& api,
                                                                    const RemoteFile& captured) {
    auto changes = api::get_changes(api, captured.updated_at);
    if (!changes) return make_unexpected(changes.error().to_string());
    if (changes->reset_required.value_or(false)) {
        return make_unexpected(std::string("the server asks for a full sync first"));
    }
    std::optional<RemoteFile> found;
    for (auto& file : changes->files) {
        if (file.id == captured.id) found = std::move(file);
    }
    return found;
}

}  // namespace

// The files' own times are compared with the start, so it is the system's time.
SyncEngine::SyncEngine(SyncEngineParts parts)
    : parts_(std::move(parts)), started_(std::chrono::system_clock::now()) {
    root_ = parts_.drive_root;
    if (!parts_.offline) parts_.offline = std::make_shared<OfflineManager>();
    if (!parts_.clock) parts_.clock = std::make_shared<SystemClock>();
}

SyncStatus SyncEngine::status() const {
    std::lock_guard lock(status_mutex_);
    return status_;
}

void SyncEngine::set_status(SyncStatus status) {
    std::lock_guard lock(status_mutex_);
    status_ = status;
}

std::filesystem::path SyncEngine::drive_root() const {
    std::shared_lock lock(root_mutex_);
    return root_;
}

void SyncEngine::set_drive_root(std::filesystem::path root) {
    std::unique_lock lock(root_mutex_);
    root_ = std::move(root);
}

Result<SyncSummary, SyncError> SyncEngine::run_sync() {
    auto permit = gate_.enter();
    if (!permit) return make_unexpected(std::move(permit.error()));

    if (!parts_.offline->check_connectivity(*parts_.api, parts_.heartbeat_limit)) {
        set_status(SyncStatus::Offline);
        return make_unexpected(SyncError::offline());
    }
    // The run flag, not the displayed status, decides: a failed heartbeat of another caller
    // stores Offline over a run in progress, and must not let a second run start beside it.
    if (auto claimed = permit->claim_run(); !claimed) {
        return make_unexpected(std::move(claimed.error()));
    }
    set_status(SyncStatus::Syncing);
    log()->info("Starting sync cycle...");

    auto result = run_cycle();
    // A run over a large drive (a snapshot, a long delta) frees most of what it allocated, but
    // glibc keeps freed pages in the worker threads' arenas; between runs they go back, so that
    // the idle program's size does not follow the size of the largest run it ever made.
    ::malloc_trim(0);
    has_activity_.store(false);
    {
        std::lock_guard lock(status_mutex_);
        if (result) {
            status_ = SyncStatus::Idle;
        } else if (result.error().kind() == SyncError::Kind::Network) {
            parts_.offline->set_network_status(NetworkStatus::Offline);
            status_ = SyncStatus::Offline;
        } else {
            status_ = SyncStatus::Error;
        }
    }
    return result;
}

Result<SyncSummary, SyncError> SyncEngine::run_cycle() {
    Database& db = *parts_.db;
    ApiClient& api = *parts_.api;
    SyncSummary summary;

    // The run is on a thread that may wait (the scheduler's loop or the blocking pool), so the
    // sync root starts here; its outcome is the drive tree's to log.
    parts_.drive->start_sync_root(drive_root());
    if (!parts_swept_) {
        const auto removed =
            remove_interrupted_downloads(drive_root(), started_, parts_.drive->suppression());
        if (removed > 0) log()->info("Removed {} unfinished downloads", removed);
        parts_swept_ = true;
    }

    const SystemTime pulled_at = parts_.clock->now();
    auto pulled = pull_remote_changes(api, db, parts_.snapshot_page_size);
    if (!pulled) return make_unexpected(std::move(pulled.error()));
    summary.pulled = static_cast<std::uint32_t>(pulled->files.size() + pulled->folders.size());

    if (summary.pulled > 0) {
        has_activity_.store(true);
    } else if (auto pending = db.count_pending_changes(); pending && *pending > 0) {
        has_activity_.store(true);
    }

    {
        ConflictHandler handler(db, conflicts_, parts_.drive->conflict_ops(), *parts_.clock,
                                parts_.events);
        auto settled = handler.detect_conflicts(pulled->files, drive_root());
        if (!settled) return make_unexpected(std::move(settled.error()));
        summary.conflicts = *settled;
    }

    {
        const auto root = drive_root();
        auto cursor = db.get_setting(kCursorSetting);
        if (!cursor) return make_unexpected(SyncError::database(cursor.error().to_string()));
        const auto issues = *cursor ? parts_.drive->apply_changes(root, *pulled)
                                    : parts_.drive->build_from_snapshot(root, *pulled);
        if (!issues.empty()) {
            log()->warn("Applied changes with {} errors", issues.size());
            for (const auto& issue : issues) {
                log()->warn("  {} ({}): {}", issue.id, issue.kind, issue.message);
            }
        }
    }

    if (auto setting = db.get_setting("download_on_open"); setting && *setting == "false") {
        auto_download(drive_root());
    }

    if (auto discarded = db.discard_present_folder_creates(drive_root().string()); !discarded) {
        log()->warn("Failed to reconcile queued folder creates: {}", discarded.error().to_string());
    }

    OfflineQueueProcessor queue(db, api, *parts_.clock, parts_.transfer);
    auto completed = queue.process_offline_queue(drive_root());
    if (!completed) return make_unexpected(std::move(completed.error()));
    summary.pushed = *completed;

    auto uploaded = push_modified_files(db, api, parts_.transfer, drive_root());
    if (!uploaded) return make_unexpected(std::move(uploaded.error()));
    summary.pushed += *uploaded;

    // The server's time of the pull, so that a change made on the server during this cycle,
    // or hidden by a skewed client clock, is asked for again by the next delta.
    if (auto stored = db.set_setting(kCursorSetting, next_sync_cursor(*pulled, pulled_at));
        !stored) {
        return make_unexpected(SyncError::database(stored.error().to_string()));
    }

    const auto limit_setting = db.get_setting("max_cache_size_mb");
    const std::int64_t limit_mb =
        parse_cache_limit_mb(limit_setting ? *limit_setting : std::optional<std::string>());
    if (auto evicted = parts_.drive->evict_cache(drive_root(), limit_mb); !evicted) {
        log()->warn("LRU eviction failed: {}", evicted.error());
    }

    log()->info("Sync cycle complete: {} pulled, {} pushed, {} conflicts", summary.pulled,
                summary.pushed, summary.conflicts);
    return summary;
}

void SyncEngine::auto_download(const std::filesystem::path& root) {
    auto rows = parts_.db->list_by_sync_status("synced");
    if (!rows) {
        log()->warn("Failed to query sync states for auto-download: {}", rows.error().to_string());
        return;
    }
    const auto candidates = select_download_candidates(std::move(*rows), root);
    if (candidates.empty()) return;
    log()->info("Auto-downloading {} files...", candidates.size());
    const TransferClient transfer = build_transfer_client(parts_.transfer);
    const DownloadContext ctx{*parts_.api,
                              transfer,
                              *parts_.db,
                              parts_.drive->suppression(),
                              *parts_.clock,
                              parts_.drive->files(),
                              parts_.drive->sync_root()};
    for (const auto& row : candidates) {
        if (auto done = download_candidate(ctx, drive_root(), row); !done) {
            log()->warn("Failed to auto-download {}: {}", row.name, done.error());
        }
    }
}

Result<void, std::string> SyncEngine::resolve_conflict(std::string_view file_id,
                                                       std::string_view resolution) {
    // A resolution removes and writes drive files: it waits for a drive move or a wipe in
    // progress (and for one that asked first), and holds either off until it is done. The
    // drive root and the entry are read only then: a move has put the drive elsewhere, a
    // sign-out's wipe has dropped the conflicts.
    std::shared_lock hold(gate_.maintenance());
    ConflictHandler handler(*parts_.db, conflicts_, parts_.drive->conflict_ops(), *parts_.clock,
                            parts_.events);
    return handler.resolve_conflict(
        file_id, resolution, drive_root(),
        [this](const RemoteFile& captured) { return fetch_current_record(*parts_.api, captured); });
}

}  // namespace quorvy
