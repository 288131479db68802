#pragma once
// One typed call per endpoint of the document service (the sign-in calls live in
// services/auth_service.h). Each wrapper builds the path (ids percent-encoded, see api_paths.h)
// and the body (a key without a value is left out, never sent as null), sends it through the
// shared client with its refresh-and-retry, and answers the envelope's data, the whole JSON
// document where callers pick keys themselves, or the ApiError.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/api_client.h"
#include "services/api_types.h"

namespace quorvy::api {

inline constexpr std::uint32_t kSnapshotPageSize = 1000;
inline constexpr std::uint32_t kContactsPageSize = 100;

// ---- sync feed ----

// POST /desktop/sync/heartbeat {}. The caller bounds it (5 s) through `call`.
Result<StrictJson, ApiError> post_heartbeat(ApiClient& client, const CallOptions& call = {});
// GET /desktop/sync/snapshot?limit=1000, or ?cursor={}&limit=1000 for a further page.
Result<ChangesResponse, ApiError> get_snapshot_page(ApiClient& client,
                                                    const std::optional<std::string>& cursor,
                                                    std::uint32_t limit = kSnapshotPageSize);
// GET /desktop/sync/changes?since={}.
Result<ChangesResponse, ApiError> get_changes(ApiClient& client, std::string_view since);

// ---- files ----

// GET /desktop/files/{}/download; T is DownloadUrlData, or UrlData for the placeholder hydration.
template <class T = DownloadUrlData>
Result<T, ApiError> get_download_url(ApiClient& client, std::string_view file_id,
                                     const CallOptions& call = {});

// A new file for the upload-address and confirm calls.
struct NewFileUpload {
    std::string name;
    std::string mime_type;
    std::uint64_t size = 0;
    std::optional<std::string> folder_id = std::nullopt;
    std::optional<std::string> contact_id = std::nullopt;
    std::optional<std::string> company_id = std::nullopt;
};

// POST /desktop/files/upload-url {name, mimeType, size, folderId?, contactId?, companyId?}.
Result<StrictJson, ApiError> request_upload_url(ApiClient& client, const NewFileUpload& file);
// POST /desktop/files/confirm-upload {s3Key, name, mimeType, size, folderId?, ...}.
Result<StrictJson, ApiError> confirm_upload(ApiClient& client, std::string_view s3_key,
                                            const NewFileUpload& file);
// POST /desktop/files/{}/upload-url {}: the address for new contents of a known file.
Result<StrictJson, ApiError> request_version_upload_url(ApiClient& client,
                                                        std::string_view file_id);
// POST /desktop/files/{}/confirm-upload {s3Key, size, mimeType}.
Result<StrictJson, ApiError> confirm_version_upload(ApiClient& client, std::string_view file_id,
                                                    std::string_view s3_key, std::uint64_t size,
                                                    std::string_view mime_type);
// PATCH /desktop/files/{} {visibility} ("internal" or "client_visible").
Result<StrictJson, ApiError> set_file_visibility(ApiClient& client, std::string_view file_id,
                                                 std::string_view visibility);
// PATCH /desktop/files/{} {name}.
Result<StrictJson, ApiError> rename_file(ApiClient& client, std::string_view file_id,
                                         std::string_view name);
// DELETE /desktop/files/{}; NotFound means the server had already deleted it.
Result<StrictJson, ApiError> delete_file(ApiClient& client, std::string_view file_id);
// POST /desktop/files/{}/move with the queued payload (see move_body).
Result<StrictJson, ApiError> move_file(ApiClient& client, std::string_view file_id,
                                       const std::optional<std::string>& payload);

// The body of a move: the queued change's payload parsed as JSON and sent unchanged (key order
// kept), or {} when there is no payload or it is not valid JSON.
nlohmann::ordered_json move_body(const std::optional<std::string>& payload);

// What an upload-address answer gives: data.uploadUrl, data.s3Key and, when it is a text,
// data.contentType.
struct UploadTarget {
    std::string upload_url;
    std::string s3_key;
    std::optional<std::string> content_type;
};
// Fails with "Missing uploadUrl in response" or "Missing s3Key in response".
Result<UploadTarget, std::string> read_upload_target(const StrictJson& answer);

// ---- folders ----

// The sync engine's folder creation: {name, parentId?, contactId?, companyId?}.
struct FolderCreate {
    std::string name;
    std::optional<std::string> parent_id = std::nullopt;
    std::optional<std::string> contact_id = std::nullopt;
    std::optional<std::string> company_id = std::nullopt;
};
// POST /desktop/folders; the whole answer (data._id, data.account).
Result<StrictJson, ApiError> create_folder(ApiClient& client, const FolderCreate& folder);

// Bulk upload's folder for a contact: the id goes as companyId when the contact's type is
// "company" or "business", else as contactId.
struct ContactFolderCreate {
    std::string name;
    std::string contact_id;
    std::optional<std::string> contact_type = std::nullopt;
    std::optional<std::string> parent_id = std::nullopt;
    std::optional<std::string> visibility = std::nullopt;
};
// POST /desktop/folders; the envelope's CreatedFolder.
Result<CreatedFolder, ApiError> create_contact_folder(ApiClient& client,
                                                      const ContactFolderCreate& folder);
// PATCH /desktop/folders/{} {name}.
Result<StrictJson, ApiError> rename_folder(ApiClient& client, std::string_view folder_id,
                                           std::string_view name);
// DELETE /desktop/folders/{}.
Result<StrictJson, ApiError> delete_folder(ApiClient& client, std::string_view folder_id);
// POST /desktop/folders/{}/move with the queued payload (see move_body).
Result<StrictJson, ApiError> move_folder(ApiClient& client, std::string_view folder_id,
                                         const std::optional<std::string>& payload);

// ---- contacts ----

// GET /desktop/contacts?page={}&limit={}; pages count from 1.
Result<ContactsPage, ApiError> get_contacts_page(ApiClient& client, std::uint32_t page,
                                                 std::uint32_t limit = kContactsPageSize);
// Every contact: pages of 100 from page 1, going on while fewer than the page's total have been
// gathered and the page just read was full.
Result<std::vector<Contact>, ApiError> fetch_all_contacts(ApiClient& client);

// ---- locks ----

// GET /desktop/locks.
Result<std::vector<AcquireLockData>, ApiError> get_all_locks(ApiClient& client);
// GET /desktop/files/{}/lock.
Result<LockStatusData, ApiError> get_lock_status(ApiClient& client, std::string_view file_id);
// POST /desktop/files/{}/lock {}.
Result<AcquireLockData, ApiError> acquire_lock(ApiClient& client, std::string_view file_id);
// PATCH /desktop/files/{}/lock {clientId}.
Result<RenewLockData, ApiError> renew_lock(ApiClient& client, std::string_view file_id,
                                           std::string_view client_id);
// DELETE /desktop/files/{}/lock.
Result<ReleaseLockData, ApiError> release_lock_request(ApiClient& client, std::string_view file_id);

// ---- session ----

// POST /desktop/auth/signout {} with the bearer token when known, without refresh; a 401 is
// returned as Unauthorized without a log line.
Result<StrictJson, ApiError> post_signout(ApiClient& client);

// ---- template definitions ----

std::string download_path(std::string_view file_id);

template <class T>
Result<T, ApiError> get_download_url(ApiClient& client, std::string_view file_id,
                                     const CallOptions& call) {
    auto answer = client.api_get<ApiResponse<T>>(download_path(file_id), call);
    if (!answer) return make_unexpected(std::move(answer.error()));
    return std::move(answer->data);
}

}  // namespace quorvy::api
