/*
 * Brings the contact folders on disk and their category rows in line with the names in a server
 * response. The contacts the response mentions are collected, and each one's name is compared with
 * its stored row. A changed name renames the whole folder and rewrites the paths below it, unless
 * another contact shares the folder; then this contact's entries are moved out one by one.
 * Renames, moves and new contact folders are made while their paths are suppressed, and folders
 * are made plain before a change and read-only after it. The rows are written in one batch at the
 * end, followed by the two root containers.
 */
#include "sync/tree/category_folders.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "sync/tree/category_container.h"
#include "sync/tree/names.h"
#include "utils/drive_path.h"
#include "utils/logger.h"

namespace quorvy {
namespace {

constexpr auto log = target_logger<"quorvy_desktop_lib::sync::folder_structure">;

// The account comes from the first file, else the first folder, else the account_id in the stored
// user_info setting, so a response that carries just contacts can still be filed under an account.
// With none of these the caller leaves folders and rows untouched.
std::optional<std::string> run_account_id(Database& db, const ChangesResponse& response) {
    if (!response.files.empty()) return response.files.front().account;
    if (!response.folders.empty()) return response.folders.front().account;
    auto info = db.get_setting("user_info");
    if (!info || !*info) return std::nullopt;
    // The last argument turns exceptions off: malformed JSON gives a discarded value, which is not
    // an object, so the test below fails and the answer is none.
    auto parsed = nlohmann::json::parse(**info, nullptr, false);
    if (parsed.is_object() && parsed.contains("account_id") && parsed["account_id"].is_string())
        return parsed["account_id"].get<std::string>();
    return std::nullopt;
}

// Follows a server-side rename of the contact: answers false when the rename failed, in which
// case the row keeps its old name and path (so the rename is retried next run).
bool follow_rename(FolderStructure& ctx, const std::string& old_path, const std::string& rel) {
    const auto old_abs = ctx.absolute(old_path);
    const auto new_abs = ctx.absolute(rel);
    // A folder that is gone from disk needs no rename, but the rows below it still take the new
    // path; the caller then creates the folder under the new name.
    if (entry_exists(old_abs)) {
        (void)ctx.attributes->set_plain_directory(old_abs);
        (void)ctx.files->create_directories(new_abs.parent_path());
        Result<void, std::error_code> renamed;
        {
            // A rename shows up at both ends, so both paths stay suppressed until it has returned.
            ScopedSuppression quiet_old(*ctx.suppression, old_path);
            ScopedSuppression quiet_new(*ctx.suppression, rel);
            renamed = ctx.files->rename_no_replace(old_abs, new_abs);
        }
        if (!renamed) {
            log()->error("Failed to rename category folder {} -> {}: {}", old_path, rel,
                         renamed.error().message());
            (void)ctx.attributes->set_readonly_directory(old_abs);
            return false;
        }
        (void)ctx.attributes->set_readonly_directory(new_abs);
    }
    // The trailing backslashes keep the match inside this folder: "Contacts\Ann\" does not touch
    // "Contacts\Anna\a.pdf". The contact's own category row has no such prefix and gets its new
    // path from the caller's batch.
    if (auto moved = ctx.db->rewrite_path_prefix(old_path + "\\", rel + "\\"); !moved) {
        log()->error("Failed to cascade path update: {}", moved.error().to_string());
    } else {
        log()->info("Renamed category folder: {} -> {} ({} children updated)", old_path, rel,
                    *moved);
    }
    return true;
}

// Whether another category row names `folder` exactly: two contacts share it.
bool shared_with_another(const std::vector<SyncState>& categories, const std::string& id,
                         const std::string& folder) {
    // The id test leaves out the contact's own row, and a row without a path equals no folder.
    return std::any_of(categories.begin(), categories.end(), [&](const SyncState& row) {
        return row.id != id && row.local_path == folder;
    });
}

// Counts the separators: "Contacts\Ann" gives 1 and "Contacts\Ann\Tax\2024" gives 3.
std::size_t depth(const std::string& path) {
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '\\'));
}

// The renamed contact leaves a folder it shares with another contact: the folder keeps its name
// and the other contact's files; this contact's folders are made under the new name and its
// files moved there, one by one. A file that cannot be moved keeps its row as it was.
void move_own_entries(FolderStructure& ctx, const std::string& contact_id,
                      const std::string& old_path, const std::string& rel) {
    auto below = ctx.db->find_descendants_by_path(old_path + "\\");
    if (!below) {
        log()->error("Failed to load the rows of {}: {}", old_path, below.error().to_string());
        return;
    }
    // Rows of the other contact, and rows without an owner or a path, are not picked and so stay
    // with the old folder.
    std::vector<SyncState> own;
    for (auto& row : *below)
        if (row.contact_id == contact_id && row.local_path) own.push_back(std::move(row));
    // Shallow paths come first, so a folder is made at its new place before what it holds. The
    // clean-up at the end relies on the same order, read backwards.
    std::sort(own.begin(), own.end(), [](const SyncState& a, const SyncState& b) {
        return depth(*a.local_path) < depth(*b.local_path);
    });
    const auto old_abs = ctx.absolute(old_path);
    (void)ctx.attributes->set_plain_directory(old_abs);
    std::vector<std::string> left_folders;
    std::size_t moved = 0;
    for (const auto& row : own) {
        const std::string from = *row.local_path;
        // Replaces the leading folder and keeps the rest: with old_path "Contacts\Ann" and rel
        // "Contacts\Ann Lee", "Contacts\Ann\Tax\a.pdf" becomes "Contacts\Ann Lee\Tax\a.pdf".
        const std::string to = rel + from.substr(old_path.size());
        ScopedSuppression quiet_from(*ctx.suppression, from);
        ScopedSuppression quiet_to(*ctx.suppression, to);
        if (row.type == "file") {
            // A file that has a row but no entry on disk just has its path updated in the
            // database.
            if (entry_exists(ctx.absolute(from))) {
                (void)ctx.files->create_directories(ctx.absolute(to).parent_path());
                if (auto renamed =
                        ctx.files->rename_no_replace(ctx.absolute(from), ctx.absolute(to));
                    !renamed) {
                    log()->error("Failed to move {} -> {}: {}", from, to,
                                 renamed.error().message());
                    continue;
                }
            }
        } else {
            // A folder is made anew instead of renamed, because a rename would carry along the
            // other contact's files inside it. The old one is remembered for removal once the
            // files have left.
            if (auto made = ctx.files->create_directories(ctx.absolute(to)); !made) {
                log()->error("Failed to create {}: {}", to, made.error().message());
                continue;
            }
            left_folders.push_back(from);
        }
        if (auto updated = ctx.db->update_local_path(row.id, to); !updated) {
            log()->error("Failed to update the path of {}: {}", row.id,
                         updated.error().to_string());
        }
        ++moved;
    }
    // The contact's own sub-folders go when nothing else is left in them.
    for (auto it = left_folders.rbegin(); it != left_folders.rend(); ++it) {
        // Walking backwards takes the deepest folder first, so a parent can already be empty when
        // its turn comes.
        ScopedSuppression quiet(*ctx.suppression, *it);
        (void)ctx.files->remove_empty_directory(ctx.absolute(*it));
    }
    (void)ctx.attributes->set_readonly_directory(old_abs);
    log()->info("Contact {} left the shared folder {} for {} ({} entries moved)", contact_id,
                old_path, rel, moved);
}

}  // namespace

void upsert_category_folders(FolderStructure& ctx, const PathMaps& maps,
                             const ChangesResponse& response) {
    const auto account_id = run_account_id(*ctx.db, response);
    if (!account_id) return;

    // Sets make a contact named by many files and folders be handled once. The company ids serve
    // the log line alone; no company folder is made here.
    std::set<std::string> contact_ids;
    std::set<std::string> company_ids;
    auto add_owner = [&](const auto& record) {
        if (record.contact) contact_ids.insert(*record.contact);
        if (record.company) company_ids.insert(*record.company);
    };
    for (const auto& file : response.files) add_owner(file);
    for (const auto& folder : response.folders) add_owner(folder);
    if (response.contacts)
        for (const auto& contact : *response.contacts) contact_ids.insert(contact.id);
    if (response.companies)
        for (const auto& company : *response.companies) company_ids.insert(company.id);

    // Loaded before the loop, so the test for shared folders sees the paths as they were before
    // this run's renames.
    auto categories = ctx.db->list_category_states();
    if (!categories) {
        log()->error("Failed to load category entries: {}", categories.error().to_string());
        return;
    }

    std::vector<SyncState> rows;
    bool contacts_unlocked = false;
    for (const auto& contact_id : contact_ids) {
        auto named = maps.contact_names.find(contact_id);
        // Without a known name no path can be built, so the contact's folder and row stay as they
        // are.
        if (named == maps.contact_names.end()) continue;
        std::string name = sanitize_path_component(named->second);
        const std::string id = kCategoryContactPrefix + contact_id;
        std::string rel = join_stored("Contacts", name);

        auto stored = ctx.db->get_sync_state(id);
        // The stored name is compared with the sanitized one, so a server name that sanitizes to
        // the same text is not a rename. A contact without a row or a path goes straight on to
        // folder creation.
        if (stored && *stored && (*stored)->name != name && (*stored)->local_path &&
            !(*stored)->local_path->empty()) {
            const std::string old_path = *(*stored)->local_path;
            if (shared_with_another(*categories, id, old_path)) {
                move_own_entries(ctx, contact_id, old_path, rel);
            } else if (!follow_rename(ctx, old_path, rel)) {
                // Keep the old name and path: the row stays as it was and the rename is
                // retried; the folder that blocked it is not taken over.
                rows.push_back(**stored);
                continue;
            }
        }
        const auto abs = ctx.absolute(rel);
        if (!entry_exists(abs)) {
            // Contacts is unlocked once, at the first folder that has to be made, and locked again
            // by the container call at the end.
            if (!contacts_unlocked) {
                (void)ctx.attributes->set_plain_directory(ctx.absolute("Contacts"));
                contacts_unlocked = true;
            }
            ScopedSuppression quiet(*ctx.suppression, rel);
            (void)ctx.files->create_directories(abs);
        }
        // Looked up again because the result of the creation is not used: the attributes are
        // changed only on a folder that really stands there.
        const bool present = entry_exists(abs);
        if (present) (void)ctx.attributes->set_plain_directory(abs);
        ctx.sync_root->convert_folder_to_placeholder(ctx.drive_root, rel, id);
        if (present) (void)ctx.attributes->set_readonly_directory(abs);

        SyncState row;
        row.id = id;
        row.type = "category";
        row.account_id = *account_id;
        row.contact_id = contact_id;
        row.name = std::move(name);
        row.local_path = std::move(rel);
        row.is_downloaded = false;
        row.sync_status = "synced";
        rows.push_back(std::move(row));
    }
    if (!rows.empty()) {
        if (auto stored = ctx.db->upsert_sync_states_batch(rows); !stored) {
            log()->error("Failed to upsert category entries: {}", stored.error().to_string());
        } else {
            log()->info("Upserted {} category entries ({} contacts, {} companies)", rows.size(),
                        contact_ids.size(), company_ids.size());
        }
    }
    // Runs even when no row was written, which also locks Contacts again after the loop unlocked
    // it.
    make_category_container(ctx, "Contacts");
    make_category_container(ctx, "Companies");
}

}  // namespace quorvy
