#pragma once
// Uploads of the sync engine: new contents for a file the server knows (a local edit), and the
// pieces the queue's new-file upload shares with it (reading the file, the storage PUT).
#include <filesystem>
#include <string>
#include <string_view>

#include "services/transfer_client.h"
#include "sync/sync_error.h"
#include "utils/result.h"

namespace quorvy {

class ApiClient;

// The whole file; FileSystem with the system's text when it cannot be read.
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

}  // namespace quorvy
