#pragma once
// The local wipe at sign-out.
#include <filesystem>

#include "sync/maintenance_lock.h"
#include "sync/tree/folder_structure_context.h"
#include "sync/tree/local_wipe.h"

namespace quorvy {

// Drops the read-only mark of `path` and of everything below it; links are never followed.
void clear_readonly_tree(FileAttributes& attributes, const std::filesystem::path& path);

// Removes Contacts, Companies and General under the drive root and empties the sync tables.
// Holds `maintenance` for writing throughout (so it waits for a sync run in progress, and no
// run can recreate data behind it). Never stops early; failures are logged.
void wipe_local_data(FolderStructure& ctx, MaintenanceLock& maintenance);

// The sign-out's wipe over the drive tree's services; `maintenance` is the engine's maintenance
// lock and outlives this object.
class DriveTreeWipe final : public LocalWipe {
  public:
    DriveTreeWipe(FolderStructure services, MaintenanceLock& maintenance)
        : services_(std::move(services)), maintenance_(maintenance) {}
    void wipe_local_data(const DriveFolderReader& drive_folder) override;

  private:
    FolderStructure services_;
    MaintenanceLock& maintenance_;
};

}  // namespace quorvy
