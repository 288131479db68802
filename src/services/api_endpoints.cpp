/*
 * Turns typed arguments into a path, a JSON body and one call on the ApiClient passed in; nothing
 * is kept between calls. Answers leave in two shapes: data_of unwraps the envelope for typed
 * results, while StrictJson calls hand back the whole document. A failed call's ApiError goes to
 * the caller as it came. An upload runs in order: ask for the address, read it with
 * read_upload_target, then confirm with the s3Key that gave. Apart from the heartbeat, the calls
 * here run under the client's own limits.
 */
#include "services/api_endpoints.h"

#include <nlohmann/json.hpp>

#include "services/api_paths.h"
#include "services/api_writers.h"

namespace quorvy::api {
namespace {

using Json = nlohmann::json;

// Takes the answer by value so that the error or the data can be moved out instead of copied. The
// error keeps its kind, so callers can still tell NotFound from Network after the unwrapping.
template <class T>
Result<T, ApiError> data_of(Result<ApiResponse<T>, ApiError> answer) {
    if (!answer) return make_unexpected(std::move(answer.error()));
    return std::move(answer->data);
}

// Shared by request_upload_url and confirm_upload, so both steps describe the file with the same
// keys. The size is written even when it is 0, since an empty file is still described in full.
Json new_file_body(const NewFileUpload& file) {
    Json body{{"name", file.name}, {"mimeType", file.mime_type}, {"size", file.size}};
    put_when_known(body, "folderId", file.folder_id);
    put_when_known(body, "contactId", file.contact_id);
    put_when_known(body, "companyId", file.company_id);
    return body;
}

}  // namespace

// Defined here rather than inline so that the get_download_url template can build its path without
// the header including api_paths.h.
std::string download_path(std::string_view file_id) {
    return api_paths::file(file_id, "download");
}

Result<StrictJson, ApiError> post_heartbeat(ApiClient& client, const CallOptions& call) {
    // Json::object() gives {}; a default-constructed Json would be written as null.
    return client.api_post<StrictJson>(api_paths::kHeartbeat, Json::object(), call);
}

Result<ChangesResponse, ApiError> get_snapshot_page(ApiClient& client,
                                                    const std::optional<std::string>& cursor,
                                                    std::uint32_t limit) {
    return data_of(
        client.api_get<ApiResponse<ChangesResponse>>(api_paths::snapshot(cursor, limit)));
}

Result<ChangesResponse, ApiError> get_changes(ApiClient& client, std::string_view since) {
    return data_of(client.api_get<ApiResponse<ChangesResponse>>(api_paths::changes(since)));
}

Result<StrictJson, ApiError> request_upload_url(ApiClient& client, const NewFileUpload& file) {
    return client.api_post<StrictJson>(api_paths::kNewFileUploadUrl, new_file_body(file));
}

Result<StrictJson, ApiError> confirm_upload(ApiClient& client, std::string_view s3_key,
                                            const NewFileUpload& file) {
    Json body = new_file_body(file);
    // Json keeps its keys sorted, so adding this one last does not change where it stands in the
    // text sent.
    body["s3Key"] = s3_key;
    return client.api_post<StrictJson>(api_paths::kNewFileConfirmUpload, body);
}

// Nothing about the new contents is sent at this step; size and type follow only in
// confirm_version_upload.
Result<StrictJson, ApiError> request_version_upload_url(ApiClient& client,
                                                        std::string_view file_id) {
    return client.api_post<StrictJson>(api_paths::file(file_id, "upload-url"), Json::object());
}

Result<StrictJson, ApiError> confirm_version_upload(ApiClient& client, std::string_view file_id,
                                                    std::string_view s3_key, std::uint64_t size,
                                                    std::string_view mime_type) {
    const Json body{{"s3Key", s3_key}, {"size", size}, {"mimeType", mime_type}};
    return client.api_post<StrictJson>(api_paths::file(file_id, "confirm-upload"), body);
}

Result<StrictJson, ApiError> set_file_visibility(ApiClient& client, std::string_view file_id,
                                                 std::string_view visibility) {
    // Both pairs of braces are needed: the inner one is a key and its value, the outer one the
    // object. With a single pair the body would be the array ["visibility", ...].
    return client.api_patch<StrictJson>(api_paths::file(file_id), Json{{"visibility", visibility}});
}

Result<StrictJson, ApiError> rename_file(ApiClient& client, std::string_view file_id,
                                         std::string_view name) {
    return client.api_patch<StrictJson>(api_paths::file(file_id), Json{{"name", name}});
}

Result<StrictJson, ApiError> delete_file(ApiClient& client, std::string_view file_id) {
    return client.api_delete<StrictJson>(api_paths::file(file_id));
}

nlohmann::ordered_json move_body(const std::optional<std::string>& payload) {
    if (payload) {
        // The false turns off exceptions, so broken text comes back as a discarded value and falls
        // through to {}. Valid JSON that is not an object, such as [1], is returned as it is.
        // ordered_json keeps {"b":1,"a":2} in that order, where Json would sort it.
        auto parsed = nlohmann::ordered_json::parse(*payload, nullptr, false);
        if (!parsed.is_discarded()) return parsed;
    }
    return nlohmann::ordered_json::object();
}

Result<StrictJson, ApiError> move_file(ApiClient& client, std::string_view file_id,
                                       const std::optional<std::string>& payload) {
    return client.api_post<StrictJson>(api_paths::file(file_id, "move"), move_body(payload));
}

Result<UploadTarget, std::string> read_upload_target(const StrictJson& answer) {
    // Points into answer, so nothing is copied until text_at takes out a string; it stays null
    // when the answer is no object or has no "data".
    const StrictJson* data = nullptr;
    if (answer.is_object()) {
        const auto it = answer.find("data");
        if (it != answer.end()) data = &*it;
    }
    // Treats a missing data object, a missing key and a value that is not a string alike, as no
    // text. An uploadUrl of null is therefore reported as missing, while an empty string counts as
    // present.
    auto text_at = [&](const char* key) -> std::optional<std::string> {
        if (data == nullptr || !data->is_object()) return std::nullopt;
        const auto it = data->find(key);
        if (it == data->end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto url = text_at("uploadUrl");
    if (!url) return make_unexpected(std::string("Missing uploadUrl in response"));
    auto key = text_at("s3Key");
    if (!key) return make_unexpected(std::string("Missing s3Key in response"));
    // contentType is optional, so a wrong type there gives no value instead of failing the whole
    // target.
    return UploadTarget{std::move(*url), std::move(*key), text_at("contentType")};
}

Result<StrictJson, ApiError> create_folder(ApiClient& client, const FolderCreate& folder) {
    Json body{{"name", folder.name}};
    put_when_known(body, "parentId", folder.parent_id);
    put_when_known(body, "contactId", folder.contact_id);
    put_when_known(body, "companyId", folder.company_id);
    return client.api_post<StrictJson>(api_paths::kFolders, body);
}

Result<CreatedFolder, ApiError> create_contact_folder(ApiClient& client,
                                                      const ContactFolderCreate& folder) {
    // The match is exact and case-sensitive: "Company", an unknown type or no type at all sends
    // the id as contactId.
    const bool company = folder.contact_type &&
                         (*folder.contact_type == "company" || *folder.contact_type == "business");
    // The key itself is chosen here, so the body carries exactly one of companyId and contactId.
    Json body{{"name", folder.name}, {company ? "companyId" : "contactId", folder.contact_id}};
    put_when_known(body, "parentId", folder.parent_id);
    put_when_known(body, "visibility", folder.visibility);
    return data_of(client.api_post<ApiResponse<CreatedFolder>>(api_paths::kFolders, body));
}

Result<StrictJson, ApiError> rename_folder(ApiClient& client, std::string_view folder_id,
                                           std::string_view name) {
    return client.api_patch<StrictJson>(api_paths::folder(folder_id), Json{{"name", name}});
}

Result<StrictJson, ApiError> delete_folder(ApiClient& client, std::string_view folder_id) {
    return client.api_delete<StrictJson>(api_paths::folder(folder_id));
}

Result<StrictJson, ApiError> move_folder(ApiClient& client, std::string_view folder_id,
                                         const std::optional<std::string>& payload) {
    return client.api_post<StrictJson>(api_paths::folder(folder_id, "move"), move_body(payload));
}

Result<ContactsPage, ApiError> get_contacts_page(ApiClient& client, std::uint32_t page,
                                                 std::uint32_t limit) {
    return data_of(client.api_get<ApiResponse<ContactsPage>>(api_paths::contacts(page, limit)));
}

// Gathers the pages one after another, each as its own request. An error on a later page drops
// what was gathered, so the caller gets either the full run or the error, never a part that looks
// complete.
Result<std::vector<Contact>, ApiError> fetch_all_contacts(ApiClient& client) {
    std::vector<Contact> all;
    for (std::uint32_t page = 1;; ++page) {
        auto answer = get_contacts_page(client, page, kContactsPageSize);
        if (!answer) return make_unexpected(std::move(answer.error()));
        const bool full = answer->contacts.size() >= kContactsPageSize;
        // With a total of 250 the pages bring 100, 100 and 50, and the loop ends at 250. With a
        // total of exactly 100 it ends after page 1, without asking for an empty page 2. If the
        // total says 1000 but page 2 holds 40, it ends there with 140.
        for (auto& contact : answer->contacts) all.push_back(std::move(contact));
        // A short page ends the paging whatever total says, so a wrong total cannot loop.
        if (all.size() >= answer->total || !full) break;
    }
    return all;
}

Result<std::vector<AcquireLockData>, ApiError> get_all_locks(ApiClient& client) {
    return data_of(client.api_get<ApiResponse<std::vector<AcquireLockData>>>(api_paths::kLocks));
}

// The four calls on one file's lock share this path; only the HTTP method tells reading,
// acquiring, renewing and releasing apart.
Result<LockStatusData, ApiError> get_lock_status(ApiClient& client, std::string_view file_id) {
    return data_of(client.api_get<ApiResponse<LockStatusData>>(api_paths::file(file_id, "lock")));
}

Result<AcquireLockData, ApiError> acquire_lock(ApiClient& client, std::string_view file_id) {
    return data_of(client.api_post<ApiResponse<AcquireLockData>>(api_paths::file(file_id, "lock"),
                                                                 Json::object()));
}

Result<RenewLockData, ApiError> renew_lock(ApiClient& client, std::string_view file_id,
                                           std::string_view client_id) {
    // Of the lock calls, only the renewal names a client id in its body.
    return data_of(client.api_patch<ApiResponse<RenewLockData>>(api_paths::file(file_id, "lock"),
                                                                Json{{"clientId", client_id}}));
}

Result<ReleaseLockData, ApiError> release_lock_request(ApiClient& client,
                                                       std::string_view file_id) {
    return data_of(
        client.api_delete<ApiResponse<ReleaseLockData>>(api_paths::file(file_id, "lock")));
}

Result<StrictJson, ApiError> post_signout(ApiClient& client) {
    // Goes through api_post_no_retry because a refresh at this point could store a new session
    // while the old one is being ended.
    return client.api_post_no_retry(api_paths::kAuthSignout, Json::object());
}

}  // namespace quorvy::api
