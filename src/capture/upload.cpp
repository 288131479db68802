/*
 * Uploads a file in three steps: the API is asked for an upload URL, the bytes are sent to that
 * URL, and the API is told that they have arrived. upload_requested_file() prepares a caller's
 * request for this by checking the path and choosing the owner with route_contact(). The folder
 * checks stand apart from the upload: require_file_in() gives a caller an error for a file outside
 * the expected folder, and delete_file_in_folder() removes a file only if it lies directly in its
 * folder.
 */
#include "capture/upload.h"

#include <fmt/format.h>

#include <filesystem>

#include "capture/bulk_scan.h"
#include "services/api_endpoints.h"
#include "utils/file_read.h"
#include "utils/logger.h"

namespace quorvy::capture {
namespace {

constexpr auto log = target_logger<"quorvy_desktop_lib::capture::upload">;

Result<std::string, std::string> read_file_bytes(const ScannedFile& file) {
    auto bytes = read_regular_file(file.path);
    if (!bytes) {
        return make_unexpected(fmt::format("Failed to read file {}: {}", file.name, bytes.error()));
    }
    return bytes;
}

}  // namespace

// At most one of the two ids is set. Id "c1" with type "company" or "business" becomes the company
// id; with another type, or none, it becomes the contact id. Without an id both stay empty,
// whatever the type says. The comparison is case-sensitive.
UploadOwner route_contact(const std::optional<std::string>& contact_id,
                          const std::optional<std::string>& contact_type) {
    if (!contact_id) return {};
    if (contact_type && (*contact_type == "company" || *contact_type == "business")) {
        return {std::nullopt, contact_id};
    }
    return {contact_id, std::nullopt};
}

Result<std::string, std::string> upload_new_file(ApiClient& api, const ScannedFile& file,
                                                 const std::optional<std::string>& folder_id,
                                                 const std::optional<std::string>& contact_id,
                                                 const std::optional<std::string>& company_id,
                                                 const TransferSettings& transfer) {
    auto bytes = read_file_bytes(file);
    if (!bytes) return make_unexpected(std::move(bytes.error()));

    // Announces the size of the bytes actually read, not file.size, which was taken earlier and
    // may be out of date. The same request is used again for the confirmation.
    api::NewFileUpload request{file.name, file.mime_type, bytes->size(),
                               folder_id, contact_id,     company_id};
    auto answer = api::request_upload_url(api, request);
    if (!answer) {
        return make_unexpected(fmt::format("Failed to get upload URL: {}", answer.error()));
    }
    auto target = api::read_upload_target(*answer);
    if (!target) return make_unexpected(std::move(target.error()));
    // A content type named in the API's answer takes precedence over the file's own.
    const std::string content_type = target->content_type.value_or(file.mime_type);

    const TransferClient client = build_transfer_client(transfer);
    if (auto put = client.upload(target->upload_url, *bytes, content_type); !put) {
        if (put.error().kind == TransferFailure::Status) {
            return make_unexpected(
                fmt::format("S3 upload failed with status: {}", put.error().text()));
        }
        return make_unexpected(fmt::format("S3 upload failed: {}", put.error().text()));
    }

    // Reached only after the transfer succeeded; on failure the caller gets an error although the
    // bytes have already been sent.
    auto confirmed = api::confirm_upload(api, target->s3_key, request);
    if (!confirmed) {
        return make_unexpected(fmt::format("Failed to confirm upload: {}", confirmed.error()));
    }
    // An answer like {"data": {"_id": "abc"}} gives "abc". With another shape the upload still
    // counts as done, because it has been confirmed, and the id stays "unknown".
    std::string id = "unknown";
    if (confirmed->is_object()) {
        const auto data = confirmed->find("data");
        if (data != confirmed->end() && data->is_object()) {
            const auto found = data->find("_id");
            if (found != data->end() && found->is_string()) id = found->get<std::string>();
        }
    }
    log()->info("Uploaded file: {} ({})", file.name, id);
    return id;
}

Result<std::vector<Contact>, std::string> fetch_all_contacts(ApiClient& api) {
    auto contacts = api::fetch_all_contacts(api);
    if (!contacts) {
        return make_unexpected(fmt::format("Failed to fetch contacts: {}", contacts.error()));
    }
    log()->info("Fetched {} contacts total", contacts->size());
    return std::move(*contacts);
}

}  // namespace quorvy::capture

namespace quorvy::capture {

Result<std::string, std::string> upload_requested_file(ApiClient& api,
                                                       const FileUploadRequest& request,
                                                       const std::string& mime_type) {
    std::error_code ec;
    const auto status = std::filesystem::status(request.file_path, ec);
    std::uint64_t size = 0;
    // A directory skips file_size(), which has no portable result for one, and goes on with size 0
    // to the read in upload_new_file().
    if (!ec && !std::filesystem::is_directory(status))
        size = std::filesystem::file_size(request.file_path, ec);
    if (ec) return make_unexpected(fmt::format("Failed to read file metadata: {}", ec.message()));
    const UploadOwner owner = route_contact(request.contact_id, request.contact_type);
    const ScannedFile file{request.file_name, request.file_path, size, mime_type};
    return upload_new_file(api, file, request.folder_id, owner.contact_id, owner.company_id);
}

// Both folders are made canonical, so links and ".." in them do not matter: if /a links to /b,
// then /a/x.pdf is directly in /b, while /b/sub/x.pdf is not. What cannot be resolved counts as
// not in the folder.
bool is_file_directly_in(const std::string& file, const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path path(file);
    // symlink_status() does not follow a link in the last place, so a link is refused even when it
    // points to a regular file.
    if (!fs::is_regular_file(fs::symlink_status(path, ec)) || ec) return false;
    const auto parent = fs::canonical(path.parent_path(), ec);
    if (ec) return false;
    const auto expected = fs::canonical(folder, ec);
    if (ec) return false;
    return parent == expected;
}

Result<void, std::string> require_file_in(const std::string& file, const std::string& folder,
                                          std::string_view folder_role) {
    std::error_code ec;
    const auto parent = folder_of_file(file);
    const auto expected = std::filesystem::canonical(folder, ec);
    // A failure to resolve either side is a refusal. The log names the folder's path, while the
    // caller's message gives only its role.
    if (parent && !ec && *parent == expected) return {};
    log()->warn("Refused to upload {}: it is not a file directly in {}", file, folder);
    return make_unexpected(fmt::format("Not a file of the {}: {}", folder_role, file));
}

void delete_file_in_folder(const std::string& file, const std::string& folder,
                           const char* deleted_text, const char* failed_text) {
    if (!is_file_directly_in(file, folder)) {
        log()->warn("Not deleting {}: it is not a file directly in {}", file, folder);
        return;
    }
    std::error_code ec;
    // remove() returns false without an error when the file no longer exists, hence the separate
    // text for an empty ec.
    if (!std::filesystem::remove(file, ec) || ec) {
        log()->warn(fmt::runtime(failed_text), ec ? ec.message() : std::string("file is gone"));
        return;
    }
    // Both texts are format strings chosen by the caller, so they are parsed at run time;
    // deleted_text is given the file's path, failed_text the reason.
    log()->info(fmt::runtime(deleted_text), file);
}

}  // namespace quorvy::capture
