#pragma once
// The status report the interface polls, and the local wipe at sign-out.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sync/sync_status.h"
#include "sync/tree/folder_structure_context.h"
#include "sync/tree/local_wipe.h"
#include "utils/result.h"

namespace quorvy {

// The SyncStatusReport record {status, last_synced_at, pending_changes, errors}; errors is
// always empty.
nlohmann::ordered_json sync_status_report_json(std::string_view status,
                                               const std::optional<std::string>& last_synced_at,
                                               std::uint32_t pending_changes);

// The report of the engine's status and the database's counts; the failure is the database
// error's text.
Result<nlohmann::ordered_json, std::string> sync_status_report(Database& db, SyncStatus status,
                                                               bool has_activity);

// Drops the read-only mark of `path` and of everything below it; links are never followed.
void clear_readonly_tree(FileAttributes& attributes, const std::filesystem::path& path);

// Removes Contacts, Companies and General under the drive root and empties the sync tables.
// Holds `maintenance` for writing throughout (so it waits for a sync run in progress, and no
// run can recreate data behind it). Never stops early; failures are logged.
void wipe_local_data(FolderStructure& ctx, std::shared_mutex& maintenance);

// The sign-out's wipe over the drive tree's services; `maintenance` is the engine's maintenance
// lock and outlives this object.
class DriveTreeWipe final : public LocalWipe {
  public:
    DriveTreeWipe(FolderStructure services, std::shared_mutex& maintenance)
        : services_(std::move(services)), maintenance_(maintenance) {}
    void wipe_local_data(const std::filesystem::path& drive_folder) override;

  private:
    FolderStructure services_;
    std::shared_mutex& maintenance_;
};

}  // namespace quorvy
