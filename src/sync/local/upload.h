#pragma once
// Uploads of the sync engine: new contents for a file the server knows (a local edit), and the
// pieces the queue's new-file upload shares with it (reading the file, the storage PUT).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "services/transfer_client.h"
#include "sync/sync_error.h"
#include "utils/result.h"

namespace quorvy {

class ApiClient;
class Database;

// The whole regular file (read_regular_file); FileSystem with its text when it cannot be read.
Result<std::string, SyncError> read_whole_file(const std::filesystem::path& path);

// PUT of `bytes` to a pre-signed address through a new transfer client. A transport failure is
// Network with the client's text alone; a status outside 2xx is Network with
// "S3 upload failed with status: {}" ("403 Forbidden").
Result<void, SyncError> put_to_storage(const TransferSettings& settings, const std::string& url,
                                       std::string_view bytes, const std::string& content_type);

// Sends the file at `path` as a new version of the remote file `file_id`: upload address,
// storage PUT, confirmation. Writes nothing locally; the caller records the outcome.
Result<void, SyncError> upload_file_update(ApiClient& api, const TransferSettings& settings,
                                           std::string_view file_id,
                                           const std::filesystem::path& path);

// The cycle's push of local edits: every "modified" file row that is downloaded and whose file
// exists below `drive_root` is uploaded as a new version and becomes "synced"; a failed upload
// is logged and the row stays "modified" for the next cycle. Answers the number uploaded; fails
// only when the rows cannot be listed.
Result<std::uint32_t, SyncError> push_modified_files(Database& db, ApiClient& api,
                                                     const TransferSettings& settings,
                                                     const std::filesystem::path& drive_root);

}  // namespace quorvy
