/*
 * Carries out drive operations by handing a FolderStructure for the given root to the free
 * functions of the tree code. The shared parts stay in parts_, and context copies them for each
 * call, so one call's root never reaches another. evict_cache builds a CacheEviction from the same
 * parts instead, and replace_with_remote_version joins a removal and a creation under one
 * suppression.
 */
#include "sync/engine/drive_tree_ops.h"

#include "sync/remote/remote_changes.h"
#include "sync/tree/cache_eviction.h"
#include "sync/tree/folder_structure.h"
#include "sync/tree/names.h"
#include "sync/tree/tree_writer.h"

namespace quorvy {

DriveTreeOps::DriveTreeOps(FolderStructure parts, std::shared_ptr<CloudFilter> sync_root)
    : parts_(std::move(parts)), sync_root_(std::move(sync_root)) {
    // Reads the member, because the parameter of similar name has already been moved from.
    parts_.sync_root = sync_root_;
}

FolderStructure DriveTreeOps::context(const std::filesystem::path& root) const {
    FolderStructure ctx = parts_;
    ctx.drive_root = root;
    return ctx;
}

// The result is discarded, so a caller cannot tell from this call whether the start succeeded.
void DriveTreeOps::start_sync_root(const std::filesystem::path& root) {
    (void)sync_root_->start_sync_root(root);
}

std::vector<ApplyItemError> DriveTreeOps::build_from_snapshot(const std::filesystem::path& root,
                                                              const ChangesResponse& snapshot) {
    FolderStructure ctx = context(root);
    // The qualifier selects the free function; the bare name would find this member. Only the
    // errors of its result are passed on.
    return quorvy::build_from_snapshot(ctx, snapshot).errors;
}

std::vector<ApplyItemError> DriveTreeOps::apply_changes(const std::filesystem::path& root,
                                                        const ChangesResponse& delta) {
    FolderStructure ctx = context(root);
    return quorvy::apply_changes(ctx, delta).errors;
}

Result<std::uint32_t, std::string> DriveTreeOps::evict_cache(const std::filesystem::path& root,
                                                             std::int64_t max_cache_size_mb) {
    CloudFilter& sync_root = *sync_root_;
    // The connection is asked for through a callback, so the eviction sees its state at the time
    // of asking rather than a value taken here.
    const CacheEviction eviction{*parts_.db, *parts_.suppression,
                                 [&sync_root] { return sync_root.is_connected(); },
                                 &sync_root.backend()};
    return quorvy::evict_cache(eviction, root, max_cache_size_mb);
}

Result<void, std::string> DriveTreeOps::ensure_drive_structure(
    const std::filesystem::path& drive_folder) {
    FolderStructure ctx = context(drive_folder);
    return quorvy::ensure_drive_structure(ctx);
}

std::string DriveTreeOps::sanitize_path_component(std::string_view name) const {
    return quorvy::sanitize_path_component(name);
}

Result<void, std::string> DriveTreeOps::replace_with_remote_version(
    const std::filesystem::path& drive_root, const std::string& local_path,
    const RemoteFile& file) {
    FolderStructure ctx = context(drive_root);
    // Lasts until the return, so the removal and the creation both fall within the suppressed
    // period.
    ScopedSuppression quiet(*ctx.suppression, local_path);
    // The removal comes first, and its failure ends the call before anything new is created.
    if (auto removed = ctx.files->remove_file(ctx.absolute(local_path)); !removed) {
        return make_unexpected(removed.error().message());
    }
    return create_placeholder_or_stub(ctx, local_path, file, false);
}

}  // namespace quorvy
