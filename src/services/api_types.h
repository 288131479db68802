#pragma once
// The records of the document service's answers, the program's own record of the signed-in user
// and the code-exchange argument. Keys on the wire are the service's camelCase keys (the object
// id under "_id"); AuthUserInfo and ExchangeCodeRequest use snake_case keys. Readers live in
// services/api_readers.h, the few writers in services/api_writers.h.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvy {

// The REST client's envelope: {data}. Keys beside data are ignored.
template <class T>
struct ApiResponse {
    T data{};
    bool operator==(const ApiResponse&) const = default;
};

namespace auth_service {
// The sign-in service's envelope: {status, data, message}. status "success" means accepted.
template <class T>
struct ApiResponse {
    std::string status;
    std::optional<T> data;
    std::optional<std::string> message;
    bool operator==(const ApiResponse&) const = default;
};
}  // namespace auth_service

// ---- sign-in answers ----

struct RefreshData {
    std::string access_token;  // accessToken
    bool operator==(const RefreshData&) const = default;
};

// The answer of the token refresh.
struct RefreshResponse {
    std::string status;
    std::optional<RefreshData> data;
    bool operator==(const RefreshResponse&) const = default;
};

struct ApiErrorDetail {
    std::optional<std::string> type;  // "AccessRevoked" when the session was revoked
    bool operator==(const ApiErrorDetail&) const = default;
};

// The body of a 401 or 403 answer to the token refresh.
struct ApiErrorEnvelope {
    std::optional<ApiErrorDetail> error;
    bool operator==(const ApiErrorEnvelope&) const = default;
};

struct ApiUser {
    std::string id;  // _id
    std::string email;
    std::optional<std::string> name;
    bool operator==(const ApiUser&) const = default;
};

struct ApiAccount {
    std::string id;  // _id
    std::string name;
    bool operator==(const ApiAccount&) const = default;
};

// The payload of the token exchange.
struct TokenData {
    std::string access_token;   // accessToken
    std::string refresh_token;  // refreshToken
    std::optional<ApiUser> user;
    std::optional<ApiAccount> account;
    bool operator==(const TokenData&) const = default;
};

// The signed-in user as the program keeps it (setting user_info, command results).
struct AuthUserInfo {
    std::string id;
    std::string email;
    std::string name;  // empty when the service gave none
    std::string account_id;
    std::string account_name;
    bool operator==(const AuthUserInfo&) const = default;
};

// The argument `request` of the command exchange_code.
struct ExchangeCodeRequest {
    std::string code;
    std::string code_verifier;
    std::string state;
    bool operator==(const ExchangeCodeRequest&) const = default;
};

// ---- sync feed ----

struct RemoteFile {
    std::string id;  // _id
    std::string name;
    std::optional<std::string> folder_id;  // folderId
    std::string account;
    std::optional<std::string> contact;
    std::optional<std::string> company;
    std::optional<std::int64_t> size;      // may be negative on the wire; users must not trust it
    std::optional<std::string> mime_type;  // mimeType
    std::optional<std::string> visibility;
    std::string updated_at;          // updatedAt, as the service writes it
    std::optional<bool> is_deleted;  // isDeleted
    bool operator==(const RemoteFile&) const = default;
};

struct RemoteFolder {
    std::string id;  // _id
    std::string name;
    std::optional<std::string> parent_id;  // parentId
    std::string account;
    std::optional<std::string> contact;
    std::optional<std::string> company;
    std::string updated_at;          // updatedAt
    std::optional<bool> is_deleted;  // isDeleted
    bool operator==(const RemoteFolder&) const = default;
};

struct RemoteContact {
    std::string id;          // _id
    std::string first_name;  // firstName
    std::string last_name;   // lastName
    std::optional<std::string> type;
    std::optional<std::string> business_name;  // businessName
    bool operator==(const RemoteContact&) const = default;
};

struct RemoteCompany {
    std::string id;  // _id
    std::string name;
    bool operator==(const RemoteCompany&) const = default;
};

// The payload of a snapshot page and of the delta feed.
struct ChangesResponse {
    std::vector<RemoteFile> files;
    std::vector<RemoteFolder> folders;
    std::string server_time;  // serverTime
    bool has_more = false;    // hasMore
    std::optional<std::string> cursor;
    std::optional<std::vector<RemoteContact>> contacts;
    std::optional<std::vector<RemoteCompany>> companies;
    std::optional<bool> reset_required;  // resetRequired
    bool operator==(const ChangesResponse&) const = default;
};

// ---- files, folders, contacts ----

struct DownloadUrlData {
    std::string url;
    bool operator==(const DownloadUrlData&) const = default;
};

// Same shape as DownloadUrlData; read by the placeholder hydration.
struct UrlData {
    std::string url;
    bool operator==(const UrlData&) const = default;
};

struct CreatedFolder {
    std::string id;  // _id
    std::string name;
    bool operator==(const CreatedFolder&) const = default;
};

struct Contact {
    std::string id;                            // _id
    std::optional<std::string> first_name;     // firstName
    std::optional<std::string> last_name;      // lastName
    std::optional<std::string> business_name;  // businessName
    std::optional<std::string> type;
    bool operator==(const Contact&) const = default;
};

struct ContactsPage {
    std::vector<Contact> contacts;
    std::uint32_t total = 0;
    std::uint32_t page = 0;   // counted from 1
    std::uint32_t pages = 0;  // 0 when the answer leaves it out
    bool operator==(const ContactsPage&) const = default;
};

// ---- file locks ----

// The payload of taking a lock, and one element of the list of locks.
struct AcquireLockData {
    std::string file_id;         // fileId
    std::string locked_by;       // lockedBy
    std::string locked_by_name;  // lockedByName
    std::string locked_at;       // lockedAt
    std::string expires_at;      // expiresAt
    std::string client_id;       // clientId; a renewal sends it back
    bool operator==(const AcquireLockData&) const = default;
};

struct LockStatusData {
    bool is_locked = false;  // isLocked
    std::optional<std::string> file_id;
    std::optional<std::string> locked_by;
    std::optional<std::string> locked_by_name;
    std::optional<std::string> locked_at;
    std::optional<std::string> expires_at;
    std::optional<std::string> client_id;
    bool operator==(const LockStatusData&) const = default;
};

struct RenewLockData {
    bool renewed = false;
    std::string expires_at;  // expiresAt
    bool operator==(const RenewLockData&) const = default;
};

struct ReleaseLockData {
    bool released = false;
    bool operator==(const ReleaseLockData&) const = default;
};

}  // namespace quorvy
