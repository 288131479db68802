#pragma once
// Where a queued new file or folder belongs on the server: its remote parent folder and the
// contact or company that owns it, found from its place in the drive (Contacts/<name>/...,
// Companies/<name>/...). Missing folders of the path are created on the server, outermost
// first, and recorded in sync_state. One resolver serves one queue run; its cache spares
// repeated lookups and, above all, duplicate folder creations.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sync/sync_error.h"
#include "utils/result.h"

namespace quorvy {

class ApiClient;
class Clock;
class Database;

struct FolderOwner {
    std::optional<std::string> contact_id;
    std::optional<std::string> company_id;
};

struct UploadTarget {
    std::optional<std::string> folder_id;
    std::optional<std::string> contact_id;
    std::optional<std::string> company_id;

    bool operator==(const UploadTarget&) const = default;
};

class ParentResolveError {
  public:
    enum class Kind { NoOwner, CategoryPath, AncestorCreateFailed, LookupFailed };

    static ParentResolveError no_owner(std::string category_path) {
        return {Kind::NoOwner, std::move(category_path), {}, true};
    }
    static ParentResolveError category_path(std::string relative_path) {
        return {Kind::CategoryPath, std::move(relative_path), {}, false};
    }
    static ParentResolveError ancestor_create_failed(std::string folder_path, std::string text,
                                                     bool retryable) {
        return {Kind::AncestorCreateFailed, std::move(folder_path), std::move(text), retryable};
    }
    // The database could not say whether the folder or its owner is known. Retried, never
    // guessed: a guess would create a second remote folder or an upload without owner.
    static ParentResolveError lookup_failed(std::string path, std::string db_text) {
        return {Kind::LookupFailed, std::move(path), std::move(db_text), true};
    }

    Kind kind() const { return kind_; }
    bool retryable() const { return retryable_; }
    // "no contact or company owns '{}'", "'{}' is a category path, not a folder",
    // "failed to create ancestor folder '{}': {}" or "folder lookup failed for '{}': {}".
    std::string to_string() const;

  private:
    ParentResolveError(Kind kind, std::string path, std::string text, bool retryable)
        : kind_(kind), path_(std::move(path)), text_(std::move(text)), retryable_(retryable) {}

    Kind kind_;
    std::string path_;
    std::string text_;
    bool retryable_;
};

// NoOwner and retryable failures become FileSystem (retried; a lookup failure Database); the
// others Rejected (abandoned).
SyncError parent_error_to_sync_error(const ParentResolveError& error);

// The components of a relative path, split on "/" and "\", empty pieces dropped.
std::vector<std::string> path_components(std::string_view relative_path);

class ParentResolver {
  public:
    ParentResolver(Database& db, ApiClient& api, const Clock& clock);

    // The target of a new file at `relative_path` ("/" separators). Outside a contact's or a
    // company's folder the target is empty.
    Result<UploadTarget, ParentResolveError> resolve_upload_target(std::string_view relative_path);
    // The remote id of the folder at `relative_path`, found or created with its ancestors.
    Result<std::string, ParentResolveError> resolve_new_folder(std::string_view relative_path);
    // The id of the last folder of `chain` below the category folder (none for an empty chain),
    // each missing folder created with the one before it as parent.
    Result<std::optional<std::string>, ParentResolveError> resolve_parent_folder(
        const std::string& category_path, const FolderOwner& owner,
        const std::vector<std::string>& chain);

  private:
    // The owner of a category folder: none when nobody owns it; a failed read is an error.
    Result<std::optional<FolderOwner>, ParentResolveError> owner_of(
        const std::string& category_path);

    Database& db_;
    ApiClient& api_;
    const Clock& clock_;
    std::unordered_map<std::string, std::string> folder_cache_;
};

}  // namespace quorvy
