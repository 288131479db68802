#pragma once
// Downloads into the drive: the one way a file's contents are fetched and written there (the
// sync cycle's automatic download when download_on_open is "false", and the file commands),
// which files the cycle fetches, and the legacy stub companion that goes once the file's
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
class CloudFilter;
class Database;
class EchoSuppression;
class FileOps;

// The rows to download, in their order: files with a local path that are not downloaded, or
// marked downloaded while nothing is found at their path.
std::vector<SyncState> select_download_candidates(std::vector<SyncState> rows,
                                                  const std::filesystem::path& drive_root);

// Deletes "<local_path>.quorvy" below the root when it exists; the failure is the system's
// text. A missing companion is success.
Result<void, std::string> remove_stub_companion(const std::filesystem::path& drive_root,
                                                std::string_view local_path);

// Deletes the temporary files (platform/file_ops.h: temporary_name_for) that writes
// interrupted by the end of an earlier run of the program left below `drive_root`: last written
// before `started`, so that a write in progress now is never touched. Answers how many were
// deleted.
std::size_t remove_interrupted_downloads(const std::filesystem::path& drive_root,
                                         SystemTime started, EchoSuppression& suppression);

struct DownloadContext {
    ApiClient& api;
    const TransferClient& transfer;
    Database& db;
    EchoSuppression& suppression;
    const Clock& clock;
    FileOps& files;
    CloudFilter* sync_root = nullptr;  // none: the drive works without on-demand files
};

// Why a download into the drive failed; `text` is the underlying error's text.
struct DownloadFailure {
    enum class Kind {
        Address,    // the download address could not be obtained
        Transport,  // the transfer request failed
        Status,     // the transfer answered a status outside 200 to 299
        ReadBody,   // the answer's body could not be read
        Folder,     // the target's folder could not be created
        Write,      // the file could not be written into place
    };
    Kind kind;
    std::string text;
};

// Fetches the file `file_id` and puts its contents at `local_path` below `drive_root`, replacing
// what stands there (a link is replaced, never followed) only once the body is written
// completely and flushed to disk through a temporary file beside it; the target and the
// temporary file are echo-suppressed meanwhile. On a connected sync root the written file is
// made a hydrated, in-sync placeholder again, so that eviction can dehydrate it and a pin can be
// kept with it. Answers the number of bytes written. The row is not touched.
Result<std::size_t, DownloadFailure> download_into_drive(const DownloadContext& ctx,
                                                         const std::filesystem::path& drive_root,
                                                         std::string_view file_id,
                                                         std::string_view local_path);

// The automatic download of one candidate row: download_into_drive, then the stub companion is
// removed and the row marked downloaded and synced (with a "download" activity entry unless the
// file came from a completed upload). Failure texts: "Failed to get download URL: {}",
// "Download failed: {}", "Download returned status: {}", "Failed to read response: {}",
// "Failed to write file: {}".
Result<void, std::string> download_candidate(const DownloadContext& ctx,
                                             const std::filesystem::path& drive_root,
                                             const SyncState& row);

}  // namespace quorvy
