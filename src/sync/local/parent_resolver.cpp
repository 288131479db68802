/*
 * Turns a drive path into remote ids in three steps: split the path, find the owner of its first
 * two components, then walk the remaining folder names from the outside in. Each folder is looked
 * for in the cache, then in sync_state, and only then created on the server; its id becomes the
 * parent of the next one. Ids found or made are cached for later walks of the same resolver.
 * Errors carry their own retry flag, which decides the kind of sync error they become.
 */
#include "sync/local/parent_resolver.h"

#include <fmt/format.h>

#include <algorithm>

#include "database/connection.h"
#include "services/api_endpoints.h"
#include "sync/local/answer_fields.h"
#include "utils/clock.h"
#include "utils/logger.h"
#include "utils/time_format.h"
#include "utils/unicode_key.h"

namespace quorvy {
namespace {

constexpr auto log = target_logger<"quorvy_desktop_lib::sync::parent_resolver">;

// At least three components are required, so callers can read parts[0] and parts[1] and take
// iterators from the third on. Contacts/Ann gives false and Contacts/Ann/a.txt true; the first
// name must match exactly, so contacts/Ann/a.txt gives false.
bool in_category_tree(const std::vector<std::string>& parts) {
    return parts.size() >= 3 && (parts[0] == "Contacts" || parts[0] == "Companies");
}

// Rows written here hold backslash paths, so lookups must convert the same way: Contacts/Ann/Docs
// is searched and stored as Contacts\Ann\Docs.
std::string stored_form(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

}  // namespace

std::string ParentResolveError::to_string() const {
    switch (kind_) {
        case Kind::NoOwner:
            return fmt::format("no contact or company owns '{}'", path_);
        case Kind::CategoryPath:
            return fmt::format("'{}' is a category path, not a folder", path_);
        case Kind::AncestorCreateFailed:
            return fmt::format("failed to create ancestor folder '{}': {}", path_, text_);
        case Kind::LookupFailed:
            return fmt::format("folder lookup failed for '{}': {}", path_, text_);
    }
    return {};
}

// LookupFailed is tested first because it is retryable too and would otherwise come out as a file
// system error.
SyncError parent_error_to_sync_error(const ParentResolveError& error) {
    if (error.kind() == ParentResolveError::Kind::LookupFailed) {
        return SyncError::database(error.to_string());
    }
    if (error.retryable()) return SyncError::file_system(error.to_string());
    return SyncError::rejected(error.to_string());
}

std::vector<std::string> path_components(std::string_view relative_path) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : relative_path) {
        if (c == '/' || c == '\\') {
            if (!current.empty()) parts.push_back(std::move(current));
            // A moved-from string has unspecified content, so it is cleared before the next
            // component is gathered.
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) parts.push_back(std::move(current));
    return parts;
}

ParentResolver::ParentResolver(Database& db, ApiClient& api, const Clock& clock)
    : db_(db), api_(api), clock_(clock) {}

Result<std::optional<FolderOwner>, ParentResolveError> ParentResolver::owner_of(
    const std::string& category_path) {
    // A contact folder that two contacts' category rows name has no single owner: the lookup
    // fails (and is retried) instead of guessing one of them.
    auto owner = db_.owner_for_path(stored_form(category_path));
    // The outer result tells a failed read from an answer; the inner optional tells nobody owns
    // the path from an owner.
    if (!owner)
        return make_unexpected(ParentResolveError::lookup_failed(category_path, owner.error()));
    if (!*owner) return std::optional<FolderOwner>{};
    return FolderOwner{(*owner)->contact_id, (*owner)->company_id};
}

Result<UploadTarget, ParentResolveError> ParentResolver::resolve_upload_target(
    std::string_view relative_path) {
    const auto parts = path_components(relative_path);
    if (!in_category_tree(parts)) return UploadTarget{};
    const std::string category = parts[0] + "/" + parts[1];
    auto owner = owner_of(category);
    if (!owner) return make_unexpected(std::move(owner.error()));
    if (!*owner) {
        // Without an owner, a file directly in the category folder still gets an empty target, but
        // one in a subfolder fails: Contacts/Ann/a.txt has 3 parts and passes,
        // Contacts/Ann/Docs/a.txt has 4 and gives NoOwner, which is retried.
        if (parts.size() > 3) return make_unexpected(ParentResolveError::no_owner(category));
        return UploadTarget{};
    }
    // Leaves out the category and the file name: Contacts/Ann/Docs/a.txt gives the chain Docs, and
    // Contacts/Ann/a.txt an empty one, hence no folder id.
    const std::vector<std::string> chain(parts.begin() + 2, parts.end() - 1);
    auto folder = resolve_parent_folder(category, **owner, chain);
    if (!folder) return make_unexpected(std::move(folder.error()));
    return UploadTarget{std::move(*folder), (*owner)->contact_id, (*owner)->company_id};
}

Result<std::string, ParentResolveError> ParentResolver::resolve_new_folder(
    std::string_view relative_path) {
    const auto parts = path_components(relative_path);
    if (!in_category_tree(parts)) {
        return make_unexpected(ParentResolveError::category_path(std::string(relative_path)));
    }
    const std::string category = parts[0] + "/" + parts[1];
    auto owner = owner_of(category);
    if (!owner) return make_unexpected(std::move(owner.error()));
    if (!*owner) return make_unexpected(ParentResolveError::no_owner(category));
    const std::vector<std::string> chain(parts.begin() + 2, parts.end());
    // The ancestors first, then the folder itself; the cache makes the second walk cheap.
    const std::vector<std::string> ancestors(chain.begin(), chain.end() - 1);
    if (auto made = resolve_parent_folder(category, **owner, ancestors); !made) {
        return make_unexpected(std::move(made.error()));
    }
    auto folder = resolve_parent_folder(category, **owner, chain);
    if (!folder) return make_unexpected(std::move(folder.error()));
    // The chain has at least one name here, and each finished step of the walk sets the id, so the
    // optional holds a value.
    return std::move(**folder);
}

Result<std::optional<std::string>, ParentResolveError> ParentResolver::resolve_parent_folder(
    const std::string& category_path, const FolderOwner& owner,
    const std::vector<std::string>& chain) {
    std::optional<std::string> current_id;
    std::string current_path = category_path;
    for (const std::string& name : chain) {
        current_path += "/" + name;
        const std::string key = nfc_lower_key(current_path);
        if (auto cached = folder_cache_.find(key); cached != folder_cache_.end()) {
            // The id has to advance on a cache hit as well, or the next missing folder would be
            // created under the wrong parent.
            current_id = cached->second;
            continue;
        }
        auto row = db_.find_sync_state_by_path(stored_form(current_path));
        if (!row) {
            return make_unexpected(
                ParentResolveError::lookup_failed(current_path, row.error().to_string()));
        }
        // A row of another type at this path does not count as the folder; the walk goes on to
        // create one.
        if (*row && (*row)->type == "folder") {
            current_id = (*row)->id;
            folder_cache_.emplace(key, (*row)->id);
            continue;
        }

        // For the first name of the chain current_id is still empty, so that folder is created
        // with its owner ids and no parent.
        api::FolderCreate request{name, current_id, owner.contact_id, owner.company_id};
        auto created = api::create_folder(api_, request);
        if (!created) {
            return make_unexpected(ParentResolveError::ancestor_create_failed(
                current_path, created.error().to_string(),
                is_retryable_api_error(created.error())));
        }
        // Without an id there is nothing to hang the next folder on. The create call itself
        // succeeded, so the error is marked not retryable: another try could make a second folder.
        auto id = data_text(*created, "_id");
        if (!id) {
            return make_unexpected(ParentResolveError::ancestor_create_failed(
                current_path, "folder create response had no _id", false));
        }
        SyncState folder;
        folder.id = *id;
        folder.type = "folder";
        folder.account_id = data_text(*created, "account").value_or("");
        folder.contact_id = owner.contact_id;
        folder.company_id = owner.company_id;
        folder.parent_id = current_id;
        folder.name = name;
        folder.local_path = stored_form(current_path);
        folder.is_downloaded = true;
        folder.sync_status = "synced";
        folder.last_synced_at = format_cursor_time(clock_.now());
        // A failed write is only logged, since the folder exists on the server and its id is
        // known; the cache still serves it to later walks of this resolver.
        if (auto stored = db_.upsert_sync_state(folder); !stored) {
            log()->error("Failed to record synced folder {}: {}", current_path, stored.error());
        }
        folder_cache_.emplace(key, *id);
        // Moved last, after the row and the cache have taken their copies of the id.
        current_id = std::move(*id);
    }
    return current_id;
}

}  // namespace quorvy
