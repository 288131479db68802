#include "sync/tree/wipe.h"

#include <mutex>
#include <vector>

#include "sync/tree/names.h"
#include "utils/drive_path.h"
#include "utils/logger.h"

namespace quorvy {
namespace {

constexpr auto log = target_logger<"quorvy_desktop_lib::sync::wipe">;

}  // namespace

void clear_readonly_tree(FileAttributes& attributes, const std::filesystem::path& path) {
    (void)attributes.clear_readonly(path);
    std::error_code ec;
    // The iterator would open a link given as its start; only a real folder is walked.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) return;
    // Below the start it does not descend through links; a link carries no mark to clear.
    std::filesystem::recursive_directory_iterator it(path, ec);
    if (ec) return;
    for (; it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code entry_ec;
        if (std::filesystem::is_symlink(it->symlink_status(entry_ec))) continue;
        (void)attributes.clear_readonly(it->path());
    }
}

namespace {

// The wipe proper; the caller holds the maintenance lock for writing.
void wipe_held(FolderStructure& ctx) {
    log()->info("Auth lost: wiping all local drive data under {}", ctx.drive_root.string());
    ctx.sync_root->stop_sync_root(ctx.drive_root);
    for (const std::string name : {"Contacts", "Companies", "General"}) {
        const auto folder = ctx.absolute(name);
        if (!entry_exists(folder)) continue;
        (void)ctx.attributes->set_plain_directory(folder);
        clear_readonly_tree(*ctx.attributes, folder);
        std::vector<std::string> quiet{name};
        if (auto subfolders = list_subdirectory_names(folder)) {
            for (const auto& sub : *subfolders) quiet.push_back(join_stored(name, sub));
        }
        for (const auto& path : quiet) ctx.suppression->suppress_path(path);
        auto removed = ctx.files->remove_tree(folder);
        for (const auto& path : quiet) ctx.suppression->release_path(path);
        if (removed) {
            log()->info("wipe: removed {}", folder.string());
        } else {
            log()->warn("wipe: could not remove {}: {} — client data remains on this device",
                        folder.string(), removed.error().message());
        }
    }
    if (auto cleared = ctx.db->clear_all_sync_data(); !cleared)
        log()->error("wipe: clear_all_sync_data failed: {}", cleared.error().to_string());
    log()->info("Wipe complete: managed folders removed and sync DB cleared");
}

}  // namespace

void wipe_local_data(FolderStructure& ctx, MaintenanceLock& maintenance) {
    std::unique_lock lock(maintenance);
    wipe_held(ctx);
}

void DriveTreeWipe::wipe_local_data(const DriveFolderReader& drive_folder) {
    std::unique_lock lock(maintenance_);
    FolderStructure ctx = services_;
    // Read under the lock: a drive move that held it has stored the folder it moved to.
    ctx.drive_root = drive_folder();
    wipe_held(ctx);
}

}  // namespace quorvy
