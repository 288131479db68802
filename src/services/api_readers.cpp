/*
 * Turns parsed JSON into the API record structs, with one read_json_value overload per record.
 * Each overload lists the wire keys and the members they fill on a RecordReader, and the final
 * read call does the work and reports failure through error. Records that hold other records, such
 * as ChangesResponse or TokenData, rely on the overloads of their element types. Sign-in tokens
 * get a further check for emptiness once the record itself has been read.
 */
#include "services/api_readers.h"

#include <fmt/format.h>

namespace quorvy {

// Fields are declared in the order of the service's tables: that order decides which key a
// "missing field" description names.

namespace {

// A session token is never empty: an answer that gives one is no session.
bool non_empty_token(std::string_view key, const std::string& token, std::string& error) {
    // For the key accessToken the description reads "invalid value: empty string for
    // `accessToken`, expected a token". The token itself is known to be empty here, so the text
    // reveals nothing secret.
    if (!token.empty()) return true;
    error = fmt::format("invalid value: empty string for `{}`, expected a token", key);
    return false;
}

}  // namespace

bool read_json_value(const StrictJson& j, RefreshData& out, std::string& error) {
    // The order around && matters: the token is looked at only after the record was read, so a
    // missing key keeps the reader's own description instead of being reported as an empty string.
    return RecordReader("RefreshData").required("accessToken", out.access_token).read(j, error) &&
           non_empty_token("accessToken", out.access_token, error);
}

// A status without data reads successfully, so a caller has to test data before using it. Data
// that is present still has to pass the RefreshData reader, including its check for an empty
// token.
bool read_json_value(const StrictJson& j, RefreshResponse& out, std::string& error) {
    return RecordReader("RefreshResponse")
        .required("status", out.status)
        .optional("data", out.data)
        .read(j, error);
}

bool read_json_value(const StrictJson& j, ApiErrorDetail& out, std::string& error) {
    return RecordReader("ApiErrorDetail").optional("type", out.type).read(j, error);
}

// Both levels are optional, so {} and {"error": {}} read successfully. A caller has to test error
// and then type before comparing the type.
bool read_json_value(const StrictJson& j, ApiErrorEnvelope& out, std::string& error) {
    return RecordReader("ApiErrorEnvelope").optional("error", out.error).read(j, error);
}

// A user without a name is accepted, and make_auth_user_info later turns the absent name into an
// empty string. ApiAccount has no such fallback, so its name is required.
bool read_json_value(const StrictJson& j, ApiUser& out, std::string& error) {
    return RecordReader("ApiUser")
        .required("_id", out.id)
        .required("email", out.email)
        .optional("name", out.name)
        .read(j, error);
}

bool read_json_value(const StrictJson& j, ApiAccount& out, std::string& error) {
    return RecordReader("ApiAccount")
        .required("_id", out.id)
        .required("name", out.name)
        .read(j, error);
}

// User and account are optional here although a sign-in needs both. Their absence therefore passes
// this reader and is refused in exchange_code_for_tokens with a message of its own, while an empty
// token already fails the body here.
bool read_json_value(const StrictJson& j, TokenData& out, std::string& error) {
    return RecordReader("TokenData")
               .required("accessToken", out.access_token)
               .required("refreshToken", out.refresh_token)
               .optional("user", out.user)
               .optional("account", out.account)
               .read(j, error) &&
           non_empty_token("accessToken", out.access_token, error) &&
           non_empty_token("refreshToken", out.refresh_token, error);
}

// Reads back what write_auth_user_info wrote, so these keys must stay equal to those in
// auth_user_info_json. Renaming one on a single side would make parse_auth_user_info return
// nullopt for users stored earlier. An empty name passes, because only the presence of the key is
// required.
bool read_json_value(const StrictJson& j, AuthUserInfo& out, std::string& error) {
    return RecordReader("AuthUserInfo")
        .required("id", out.id)
        .required("email", out.email)
        .required("name", out.name)
        .required("account_id", out.account_id)
        .required("account_name", out.account_name)
        .read(j, error);
}

bool read_json_value(const StrictJson& j, ExchangeCodeRequest& out, std::string& error) {
    return RecordReader("ExchangeCodeRequest")
        .required("code", out.code)
        .required("code_verifier", out.code_verifier)
        .required("state", out.state)
        .read(j, error);
}

// An absent isDeleted stays nullopt rather than becoming false, and an absent size stays distinct
// from 0. The text of updatedAt is not checked as a date here.
bool read_json_value(const StrictJson& j, RemoteFile& out, std::string& error) {
    return RecordReader("RemoteFile")
        .required("_id", out.id)
        .required("name", out.name)
        .optional("folderId", out.folder_id)
        .required("account", out.account)
        .optional("contact", out.contact)
        .optional("company", out.company)
        .optional("size", out.size)
        .optional("mimeType", out.mime_type)
        .optional("visibility", out.visibility)
        .required("updatedAt", out.updated_at)
        .optional("isDeleted", out.is_deleted)
        .read(j, error);
}

bool read_json_value(const StrictJson& j, RemoteFolder& out, std::string& error) {
    return RecordReader("RemoteFolder")
        .required("_id", out.id)
        .required("name", out.name)
        .optional("parentId", out.parent_id)
        .required("account", out.account)
        .optional("contact", out.contact)
        .optional("company", out.company)
        .required("updatedAt", out.updated_at)
        .optional("isDeleted", out.is_deleted)
        .read(j, error);
}

// First and last name are required here but optional in the Contact reader. An entry with only a
// businessName therefore reads in a contacts page, yet fails in the sync feed together with the
// whole body around it.
bool read_json_value(const StrictJson& j, RemoteContact& out, std::string& error) {
    return RecordReader("RemoteContact")
        .required("_id", out.id)
        .required("firstName", out.first_name)
        .required("lastName", out.last_name)
        .optional("type", out.type)
        .optional("businessName", out.business_name)
        .read(j, error);
}

bool read_json_value(const StrictJson& j, RemoteCompany& out, std::string& error) {
    return RecordReader("RemoteCompany")
        .required("_id", out.id)
        .required("name", out.name)
        .read(j, error);
}

// Files and folders must be present even when nothing changed, as empty lists. For contacts and
// companies an absent list stays nullopt, which a caller can tell apart from a list that was sent
// empty.
bool read_json_value(const StrictJson& j, ChangesResponse& out, std::string& error) {
    return RecordReader("ChangesResponse")
        .required("files", out.files)
        .required("folders", out.folders)
        .required("serverTime", out.server_time)
        .required("hasMore", out.has_more)
        .optional("cursor", out.cursor)
        .optional("contacts", out.contacts)
        .optional("companies", out.companies)
        .optional("resetRequired", out.reset_required)
        .read(j, error);
}

bool read_json_value(const StrictJson& j, DownloadUrlData& out, std::string& error) {
    return RecordReader("DownloadUrlData").required("url", out.url).read(j, error);
}

bool read_json_value(const StrictJson& j, UrlData& out, std::string& error) {
    return RecordReader("UrlData").required("url", out.url).read(j, error);
}

bool read_json_value(const StrictJson& j, CreatedFolder& out, std::string& error) {
    return RecordReader("CreatedFolder")
        .required("_id", out.id)
        .required("name", out.name)
        .read(j, error);
}

bool read_json_value(const StrictJson& j, Contact& out, std::string& error) {
    return RecordReader("Contact")
        .required("_id", out.id)
        .optional("firstName", out.first_name)
        .optional("lastName", out.last_name)
        .optional("businessName", out.business_name)
        .optional("type", out.type)
        .read(j, error);
}

bool read_json_value(const StrictJson& j, ContactsPage& out, std::string& error) {
    // Set before reading so that an answer without pages leaves 0, even when out still holds the
    // count of an earlier page.
    out.pages = 0;
    return RecordReader("ContactsPage")
        .required("contacts", out.contacts)
        .required("total", out.total)
        .required("page", out.page)
        .defaulted("pages", out.pages)
        .read(j, error);
}

// Every key is required, so a lock without, for example, a clientId fails the read instead of
// giving a lock that could not be renewed. Both times stay text.
bool read_json_value(const StrictJson& j, AcquireLockData& out, std::string& error) {
    return RecordReader("AcquireLockData")
        .required("fileId", out.file_id)
        .required("lockedBy", out.locked_by)
        .required("lockedByName", out.locked_by_name)
        .required("lockedAt", out.locked_at)
        .required("expiresAt", out.expires_at)
        .required("clientId", out.client_id)
        .read(j, error);
}

// Only isLocked is required: {"isLocked": false} is a complete answer for an unlocked file. The
// reader does not tie the other keys to the flag, so isLocked true does not guarantee that the
// holder or the expiry is known.
bool read_json_value(const StrictJson& j, LockStatusData& out, std::string& error) {
    return RecordReader("LockStatusData")
        .required("isLocked", out.is_locked)
        .optional("fileId", out.file_id)
        .optional("lockedBy", out.locked_by)
        .optional("lockedByName", out.locked_by_name)
        .optional("lockedAt", out.locked_at)
        .optional("expiresAt", out.expires_at)
        .optional("clientId", out.client_id)
        .read(j, error);
}

// The expiry is required even when renewed is false; a refusal that leaves it out fails as an
// unreadable body rather than giving renewed = false.
bool read_json_value(const StrictJson& j, RenewLockData& out, std::string& error) {
    return RecordReader("RenewLockData")
        .required("renewed", out.renewed)
        .required("expiresAt", out.expires_at)
        .read(j, error);
}

bool read_json_value(const StrictJson& j, ReleaseLockData& out, std::string& error) {
    return RecordReader("ReleaseLockData").required("released", out.released).read(j, error);
}

}  // namespace quorvy
