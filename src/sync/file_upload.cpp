/*
 * Sends new contents for a file the server already has, in a fixed order: read the file, ask for
 * an upload address, PUT the bytes there, confirm. The first step that fails ends the upload with
 * a SyncError, so the confirmation goes out only after storage has taken the bytes. The whole file
 * is held in memory, and the size confirmed is that of the bytes sent.
 */
#include "sync/file_upload.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "services/api_endpoints.h"
#include "utils/logger.h"
#include "utils/mime_type.h"

namespace quorvy {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
    static const auto logger = get_logger("quorvy_desktop_lib::sync::sync_engine");
    return logger;
}

// The answer's data object, or null when there is none.
StrictJson upload_data(const StrictJson& answer) {
    if (answer.is_object()) {
        if (auto it = answer.find("data"); it != answer.end()) return *it;
    }
    return nullptr;
}

}  // namespace

Result<std::string, SyncError> read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return make_unexpected(SyncError::file_system(std::strerror(errno)));
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // Only the input stream is tested: an empty file puts failbit on `bytes`, since nothing was
    // inserted, while `in` stays good, so it comes back as an empty string and not as an error.
    if (in.bad()) return make_unexpected(SyncError::file_system(std::strerror(errno)));
    return std::move(bytes).str();
}

Result<void, SyncError> put_to_storage(const TransferSettings& settings, const std::string& url,
                                       std::string_view bytes, const std::string& content_type) {
    const TransferClient client = build_transfer_client(settings);
    auto put = client.upload(url, bytes, content_type);
    if (put) return {};
    if (put.error().kind == TransferFailure::Status) {
        return make_unexpected(
            SyncError::network("S3 upload failed with status: " + put.error().text()));
    }
    return make_unexpected(SyncError::network(put.error().text()));
}

Result<void, SyncError> upload_file_update(ApiClient& api, const TransferSettings& settings,
                                           std::string_view file_id,
                                           const std::filesystem::path& path) {
    // Read before the server is asked, so an unreadable file costs no request, and an edit made
    // meanwhile cannot make the confirmed size differ from the bytes sent.
    auto bytes = read_whole_file(path);
    if (!bytes) return make_unexpected(std::move(bytes.error()));
    const std::string mime_type = guess_mime_type(path.filename().string());
    log()->info("Uploading file update: {} ({} bytes)", file_id, bytes->size());

    auto answer = api::request_version_upload_url(api, file_id);
    if (!answer) return make_unexpected(classify_api_error(answer.error()));
    auto target = api::read_upload_target(*answer);
    if (!target) return make_unexpected(SyncError::network(target.error()));
    // upload_content_type sees null when the answer has no data object, which leaves it the
    // guessed type to work with.
    const std::string content_type = upload_content_type(upload_data(*answer), mime_type);
    if (auto put = put_to_storage(settings, target->upload_url, *bytes, content_type); !put) {
        return put;
    }
    // The confirmation names the guessed type even when the PUT used the server's.
    auto confirmed =
        api::confirm_version_upload(api, file_id, target->s3_key, bytes->size(), mime_type);
    if (!confirmed) return make_unexpected(classify_api_error(confirmed.error()));
    log()->info("Successfully uploaded file update: {}", file_id);
    return {};
}

}  // namespace quorvy
