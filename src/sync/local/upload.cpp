/*
 * Sends changed files of the drive to the server as new versions. For one file it reads the bytes,
 * asks the API for an upload address, puts the bytes there and then confirms with the storage key
 * and size; each step needs the one before. The push over all modified rows runs this file by
 * file, and a failure leaves that row modified without stopping the rest.
 */
#include "sync/local/upload.h"

#include "database/connection.h"
#include "services/api_endpoints.h"
#include "utils/drive_path.h"
#include "utils/file_read.h"
#include "utils/logger.h"
#include "utils/mime_type.h"

namespace quorvy {
namespace {

constexpr auto log = target_logger<"quorvy_desktop_lib::sync::sync_engine">;

// The answer's data object, or null when there is none.
StrictJson upload_data(const StrictJson& answer) {
    if (answer.is_object()) {
        if (auto it = answer.find("data"); it != answer.end()) return *it;
    }
    return nullptr;
}

}  // namespace

Result<std::string, SyncError> read_whole_file(const std::filesystem::path& path) {
    // The file is held in memory whole, so the bytes sent and the size confirmed later come from
    // the same read even if the file changes meanwhile.
    auto bytes = read_regular_file(path);
    if (!bytes) return make_unexpected(SyncError::file_system(std::move(bytes.error())));
    return std::move(*bytes);
}

Result<void, SyncError> put_to_storage(const TransferSettings& settings, const std::string& url,
                                       std::string_view bytes, const std::string& content_type) {
    const TransferClient client = build_transfer_client(settings);
    auto put = client.upload(url, bytes, content_type);
    if (put) return {};
    // Both failures end as network errors; only an answer with a bad status gets the S3 prefix, so
    // the log tells it from a transfer that broke off.
    if (put.error().kind == TransferFailure::Status) {
        return make_unexpected(
            SyncError::network("S3 upload failed with status: " + put.error().text()));
    }
    return make_unexpected(SyncError::network(put.error().text()));
}

Result<void, SyncError> upload_file_update(ApiClient& api, const TransferSettings& settings,
                                           std::string_view file_id,
                                           const std::filesystem::path& path) {
    auto bytes = read_whole_file(path);
    if (!bytes) return make_unexpected(std::move(bytes.error()));
    const std::string mime_type = guess_mime_type(path.filename().string());
    log()->info("Uploading file update: {} ({} bytes)", file_id, bytes->size());

    auto answer = api::request_version_upload_url(api, file_id);
    if (!answer) return make_unexpected(classify_upload_error(answer.error()));
    auto target = api::read_upload_target(*answer);
    // The request succeeded but its answer could not be read as an upload target, so there is no
    // API error to classify.
    if (!target) return make_unexpected(SyncError::network(target.error()));
    const std::string content_type = upload_content_type(upload_data(*answer), mime_type);
    if (auto put = put_to_storage(settings, target->upload_url, *bytes, content_type); !put) {
        return put;
    }
    // The confirmation names the guessed type even when the PUT used the server's.
    auto confirmed =
        api::confirm_version_upload(api, file_id, target->s3_key, bytes->size(), mime_type);
    // The bytes are already in storage at this point, yet the update counts as failed; the next
    // push starts over with a fresh upload address.
    if (!confirmed) return make_unexpected(classify_upload_error(confirmed.error()));
    log()->info("Successfully uploaded file update: {}", file_id);
    return {};
}

Result<std::uint32_t, SyncError> push_modified_files(Database& db, ApiClient& api,
                                                     const TransferSettings& settings,
                                                     const std::filesystem::path& drive_root) {
    auto rows = db.list_by_sync_status("modified");
    if (!rows) return make_unexpected(SyncError::database(rows.error().to_string()));
    if (rows->empty()) return 0u;
    log()->info("Pushing {} local changes", rows->size());
    std::uint32_t pushed = 0;
    for (const SyncState& row : *rows) {
        // Folders, files not downloaded and rows without a local path have no content here to
        // send.
        if (row.type != "file" || !row.is_downloaded || !row.local_path) continue;
        const auto file = to_native_path(drive_root, *row.local_path);
        std::error_code ec;
        // With the error code overload a failed status check does not throw; it reads as not
        // existing, and the row is skipped and stays modified.
        if (!std::filesystem::exists(std::filesystem::status(file, ec))) continue;
        auto sent = upload_file_update(api, settings, row.id, file);
        if (!sent) {
            log()->error("Failed to push {}: {}", row.name, sent.error());
            continue;
        }
        (void)db.update_sync_status(row.id, "synced");
        // Counts sent files, not rows: of five rows with one folder, one missing file and one
        // failed upload, the result is 2.
        ++pushed;
    }
    return pushed;
}

}  // namespace quorvy
