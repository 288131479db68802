#pragma once
// The drive tree as the sync engine, the conflict resolution, the sign-in and the sign-out use
// it: one set of shared parts (database, sync root, echo suppression, file facades, clock) and
// a FolderStructure over the current drive root for each call. The engine holds the whole sync
// root (the cache eviction asks its connection and backend); the tree sees its placeholders.
#include <filesystem>
#include <memory>
#include <shared_mutex>

#include "sync/drive/cloud_filter.h"
#include "sync/engine/engine_sync_control.h"
#include "sync/engine/sync_engine.h"
#include "sync/remote/conflicts.h"
#include "sync/tree/folder_structure_context.h"

namespace quorvy {

class DriveTreeOps final : public SyncDrive, public DriveStructure, public ConflictDriveOps {
  public:
    // `parts.drive_root` is ignored; each call names its root. `parts.sync_root` is set to
    // `sync_root`, which must not be null.
    DriveTreeOps(FolderStructure parts, std::shared_ptr<CloudFilter> sync_root);

    FolderStructure context(const std::filesystem::path& root) const;
    // The shared parts, without a drive root.
    const FolderStructure& services() const { return parts_; }

    void start_sync_root(const std::filesystem::path& root) override;
    std::vector<ApplyItemError> build_from_snapshot(const std::filesystem::path& root,
                                                    const ChangesResponse& snapshot) override;
    std::vector<ApplyItemError> apply_changes(const std::filesystem::path& root,
                                              const ChangesResponse& delta) override;
    EchoSuppression& suppression() override { return *parts_.suppression; }
    FileOps& files() override { return *parts_.files; }
    CloudFilter* sync_root() override { return sync_root_.get(); }
    ConflictDriveOps& conflict_ops() override { return *this; }
    Result<std::uint32_t, std::string> evict_cache(const std::filesystem::path& root,
                                                   std::int64_t max_cache_size_mb) override;

    Result<void, std::string> ensure_drive_structure(
        const std::filesystem::path& drive_folder) override;

    std::string sanitize_path_component(std::string_view name) const override;
    // Deletes what stands at the path (the row holds local changes, so the drive tree's forced
    // replacement would refuse) and puts a fresh placeholder, or a stub, of `file` there.
    Result<void, std::string> replace_with_remote_version(const std::filesystem::path& drive_root,
                                                          const std::string& local_path,
                                                          const RemoteFile& file) override;

  private:
    FolderStructure parts_;
    std::shared_ptr<CloudFilter> sync_root_;
};

}  // namespace quorvy
