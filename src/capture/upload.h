#pragma once
// The one new-file upload sequence of every capture path (upload address, storage PUT,
// confirmation), the contact-type rule its callers apply, and the whole contact list.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture_records.h"
#include "services/api_client.h"
#include "services/api_types.h"
#include "services/transfer_client.h"
#include "utils/result.h"

namespace quorvy::capture {

// Where an upload that names a contact goes: the id as companyId when the type is exactly
// "company" or "business", else as contactId; neither without an id.
struct UploadOwner {
    std::optional<std::string> contact_id;
    std::optional<std::string> company_id;
    bool operator==(const UploadOwner&) const = default;
};
UploadOwner route_contact(const std::optional<std::string>& contact_id,
                          const std::optional<std::string>& contact_type);

// Runs where waiting is allowed (the blocking pool, utils/runtime.h). Reads the whole file at
// file.path, asks for an upload address, PUTs the bytes (Content-Type:
// the answer's contentType when it is a text, else file.mime_type) and confirms. Answers the
// new file's id ("unknown" when the confirmation names none) or the failure's text. The size
// sent is the number of bytes read, never file.size.
Result<std::string, std::string> upload_new_file(ApiClient& api, const ScannedFile& file,
                                                 const std::optional<std::string>& folder_id,
                                                 const std::optional<std::string>& contact_id,
                                                 const std::optional<std::string>& company_id,
                                                 const TransferSettings& transfer = {});

// Every contact, page by page; "Failed to fetch contacts: {}" on any failing page.
Result<std::vector<Contact>, std::string> fetch_all_contacts(ApiClient& api);

}  // namespace quorvy::capture

namespace quorvy::capture {

// The upload of print_upload_file and scanner_upload_file: the file's size from its metadata
// ("Failed to read file metadata: {}"), the contact-type rule, then upload_new_file with
// {fileName, filePath, size, mime_type}. Answers the new file's id.
Result<std::string, std::string> upload_requested_file(ApiClient& api,
                                                       const FileUploadRequest& request,
                                                       const std::string& mime_type);

// Whether `file` is a regular file (not a link) whose folder is `folder` itself.
bool is_file_directly_in(const std::string& file, const std::string& folder);

// The guard of an upload the page names by path: only a file lying directly in `folder`, the
// folder the program handed the path out from, may be read. A link or anything but a regular
// file is refused; a missing file passes, to fail at its read. "Not a file of the {}: {}"
// (`folder_role`, the path) otherwise.
Result<void, std::string> require_file_in(const std::string& file, const std::string& folder,
                                          std::string_view folder_role);

// Removes `file` only when it is a regular file lying directly in `folder`; logs what happened
// with the given texts ("{}" is the path or the reason).
void delete_file_in_folder(const std::string& file, const std::string& folder,
                           const char* deleted_text, const char* failed_text);

}  // namespace quorvy::capture
