#pragma once
// The automatic download of the sync cycle (when download_on_open is "false"): which files to
// fetch, fetching one into the drive, and the legacy stub companion that goes once the file's
// contents are there.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "database/models.h"
#include "services/transfer_client.h"
#include "utils/clock.h"
#include "utils/result.h"

namespace quorvy {

class ApiClient;
class Database;
class EchoSuppression;

// The rows to download, in their order: files with a local path that are not downloaded, or
// marked downloaded while nothing is found at their path.
std::vector<SyncState> select_download_candidates(std::vector<SyncState> rows,
                                                  const std::filesystem::path& drive_root);

// Deletes "<local_path>.quorvy" below the root when it exists; the failure is the system's
// text. A missing companion is success.
Result<void, std::string> remove_stub_companion(const std::filesystem::path& drive_root,
                                                std::string_view local_path);

// The temporary file a download of `name` writes beside its target before the rename:
// ".<name>.quorvy-part-<random number>".
std::string download_part_name(const std::string& name);

// Deletes the temporary files that downloads interrupted by the end of an earlier run of the
// program left below `drive_root`: names as above, last written before `started`, so that a
// download in progress now is never touched. Answers how many were deleted.
std::size_t remove_interrupted_downloads(const std::filesystem::path& drive_root,
                                         SystemTime started, EchoSuppression& suppression);

struct DownloadContext {
    ApiClient& api;
    const TransferClient& transfer;
    Database& db;
    EchoSuppression& suppression;
    const Clock& clock;
};

// Downloads the row's file over whatever stands at its path. The body goes to a temporary file
// in the same folder, which replaces the target only when it was written completely; only then
// is the stub companion removed and the row marked downloaded and synced (with a "download"
// activity entry unless the file came from a completed upload). Failure texts:
// "Failed to get download URL: {}", "Download failed: {}", "Download returned status: {}",
// "Failed to read response: {}", "Failed to write file: {}".
Result<void, std::string> download_candidate(const DownloadContext& ctx,
                                             const std::filesystem::path& drive_root,
                                             const SyncState& row);

}  // namespace quorvy
