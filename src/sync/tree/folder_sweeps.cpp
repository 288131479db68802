/*
 * Removes contact and company folders whose owners the server no longer lists, as long as nothing
 * below them may be the user's own. Companies are swept by the folder names on disk; contacts are
 * first reconciled from their category rows and then swept by name, which catches folders without
 * a row. A candidate's contents are checked before removal, and a folder that cannot be checked is
 * kept. The removal suppresses the paths, deletes the tree and then drops the rows. A set of
 * warned keys, shared by the calls and guarded by a mutex, turns repeated warnings about the same
 * row into debug messages.
 */
#include "sync/tree/folder_sweeps.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_set>

#include "sync/tree/category_container.h"
#include "sync/tree/names.h"
#include "utils/drive_path.h"
#include "utils/logger.h"

namespace quorvy {
namespace {

using namespace std::string_literals;

constexpr auto log = target_logger<"quorvy_desktop_lib::sync::folder_structure">;

// The length is given because building from the plain literal would stop at the leading NUL and
// yield an empty string. The NUL sets the key apart from the row ids kept in the same set.
const std::string kEmptyStateKey("\0empty-sync-state", 17);
constexpr const char* kClientRemoved =
    "folder removed \u2014 client is no longer accessible to this user";
constexpr const char* kCompanyRemoved =
    "folder removed \u2014 company is no longer accessible to this user";

// Guards warned_keys, which lives as long as the process: a warning given in one run stays known
// to the next until it is cleared.
std::mutex warned_mutex;
std::unordered_set<std::string> warned_keys;

bool is_junk_name(const std::string& name) {
    const std::string lower = name_key(name);
    static const std::unordered_set<std::string> junk = {".ds_store", "thumbs.db", ".localized",
                                                         "ehthumbs.db", "desktop.ini"};
    // Searching backwards from position 0 tests for a prefix: "~$report.docx" matches,
    // "report~$.docx" does not.
    return junk.contains(lower) || lower.rfind("._", 0) == 0 || lower.rfind("~$", 0) == 0 ||
           lower.rfind(".~lock.", 0) == 0;
}

// Every path below `relative` (stored form), found by walking the folder without following links.
std::vector<std::string> descendant_paths(FolderStructure& ctx, const std::string& relative) {
    std::vector<std::string> paths;
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(ctx.absolute(relative), ec);
    if (ec) return paths;
    for (; it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (auto stored = to_stored_path(ctx.drive_root, it->path())) paths.push_back(*stored);
    }
    return paths;
}

// Deletes the rows below `relative`; with `only_gone`, only those whose entry is no longer on
// disk (what a failed removal took with it), so that no file stays without its row.
void delete_rows_below(FolderStructure& ctx, const std::string& relative, bool only_gone = false) {
    // The trailing backslash leaves out the row of the folder itself, which the callers deal with,
    // and rows of siblings such as "Contacts\Anna" when "Contacts\Ann" is removed.
    auto rows = ctx.db->find_descendants_by_path(relative + "\\");
    if (!rows) return;
    for (const auto& row : *rows) {
        // After a failed removal, a row whose entry still stands keeps its pin and lock too. A row
        // without a path has nothing on disk to stand for and is deleted in either mode.
        if (only_gone && row.local_path && entry_exists(ctx.absolute(*row.local_path))) continue;
        (void)ctx.db->unpin_file_row(row.id);
        (void)ctx.db->delete_file_lock(row.id);
        (void)ctx.db->delete_sync_state(row.id);
    }
}

// Removes one folder. Every path below it is echo-suppressed until its rows are gone, so that
// the watcher can never turn the prune into deletions on the server. The rows go after the
// folder: a removal that fails half-way keeps the rows of what is still on disk. Queued changes
// under it fail with `message` once the folder is gone.
Result<void, std::string> remove_folder(FolderStructure& ctx, const std::string& relative,
                                        const char* message) {
    const auto absolute = ctx.absolute(relative);
    // The paths must be gathered before the removal, since afterwards there is no tree left to
    // walk.
    std::vector<std::string> quiet = descendant_paths(ctx, relative);
    quiet.insert(quiet.begin(), relative);
    for (const auto& path : quiet) ctx.suppression->suppress_path(path);
    (void)ctx.attributes->set_plain_directory(absolute);
    auto removed = ctx.files->remove_tree(absolute);
    // A failed removal sets only_gone, so just the rows of entries that did disappear are dropped.
    delete_rows_below(ctx, relative, !removed);
    // Released on failure as well, before the early return, so that no path stays suppressed after
    // this call.
    for (const auto& path : quiet) ctx.suppression->release_path(path);
    if (!removed) return make_unexpected(removed.error().message());
    (void)ctx.db->fail_changes_under_path(absolute.string() + "/", relative, message);
    return {};
}

// "Companies\Acme" gives "Acme"; a path without a backslash is returned whole.
std::string last_component(const std::string& path) {
    const auto slash = path.rfind('\\');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folder names that neither a listed name nor a category row of a live owner accounts for
// (keys compared), in listing order.
std::vector<std::string> stale_names(const std::vector<std::string>& names,
                                     const std::unordered_set<std::string>& expected,
                                     const std::vector<SyncState>& categories,
                                     const std::unordered_set<std::string>& live,
                                     std::optional<std::string> SyncState::*owner) {
    // These names protect a live owner's folder that still has an earlier name. If renaming "Ann"
    // to "Ann Lee" failed, the listed name accounts for "Ann Lee" and the row's path for "Ann".
    // The member pointer `owner` selects contact_id or company_id, so both sweeps share this code.
    std::unordered_set<std::string> tracked;
    for (const auto& row : categories)
        if ((row.*owner) && live.contains(*(row.*owner)) && row.local_path)
            tracked.insert(name_key(last_component(*row.local_path)));
    std::vector<std::string> stale;
    for (const auto& name : names)
        if (is_foreign_name(name, expected, tracked)) stale.push_back(name);
    return stale;
}

std::uint32_t company_sweep(FolderStructure& ctx, const std::vector<RemoteCompany>& companies) {
    auto names = list_subdirectory_names(ctx.absolute("Companies"));
    if (!names || names->empty()) return 0;
    // Listed names go through the same sanitizing as folder names, so they can be compared with
    // what is on disk. An empty company list leaves both sets empty, and then no folder is
    // protected by name.
    std::unordered_set<std::string> expected, live;
    for (const auto& company : companies) {
        expected.insert(name_key(sanitize_path_component(company.name)));
        live.insert(company.id);
    }
    // Without these rows, a live company's folder under an earlier name would look stale, so the
    // sweep gives up instead of guessing.
    auto categories = ctx.db->list_category_states();
    if (!categories) {
        log()->error("company sweep: skipped — could not load category rows: {}",
                     categories.error().to_string());
        return 0;
    }
    const auto stale = stale_names(*names, expected, *categories, live, &SyncState::company_id);
    if (stale.empty()) return 0;
    (void)ctx.attributes->set_plain_directory(ctx.absolute("Companies"));
    std::uint32_t count = 0;
    for (const auto& name : stale) {
        const std::string rel = join_stored("Companies", name);
        auto below = ctx.db->find_descendants_by_path(rel + "\\");
        if (!below) {
            log()->warn("company sweep: kept {} — could not load tracked rows: {}", rel,
                        below.error().to_string());
            continue;
        }
        // A row of a live company below the folder keeps it, even though neither the folder's name
        // nor a category row accounts for it.
        if (std::any_of(below->begin(), below->end(), [&](const SyncState& row) {
                return row.company_id && live.contains(*row.company_id);
            })) {
            log()->debug("company sweep: kept {} — belongs to a live company", rel);
            continue;
        }
        // Both a failed check and a positive one keep the folder; removal needs a definite answer
        // that nothing untracked is inside.
        auto untracked = has_untracked_content(ctx, rel);
        if (!untracked) {
            log()->debug("company sweep: kept {} — could not verify contents: {}", rel,
                         untracked.error());
            continue;
        }
        if (*untracked) {
            log()->debug("company sweep: kept {} — holds untracked local files", rel);
            continue;
        }
        if (auto removed = remove_folder(ctx, rel, kCompanyRemoved); !removed) {
            log()->warn("company sweep: failed to remove {}: {}", rel, removed.error());
            continue;
        }
        // The removal dropped the rows below the folder but not the row of the folder itself, so
        // that one is deleted here.
        if (auto own = ctx.db->find_sync_state_by_path(rel); own && *own)
            (void)ctx.db->delete_sync_state((*own)->id);
        (void)ctx.db->insert_activity("delete_folder", "category", std::nullopt, rel, "remote");
        ++count;
    }
    // Locks Companies again, also when none of the stale folders could be removed.
    make_category_container(ctx, "Companies");
    if (count > 0) log()->info("company sweep: removed {} orphaned company folder(s)", count);
    return count;
}

// Keeps a failed load apart from a run that found nothing to prune: both have a count of 0, but
// after a failed load the caller skips the sweep by name.
struct ReconcileOutcome {
    bool loaded = true;
    std::uint32_t pruned = 0;
};

// Statuses that hold back a prune. This matters most when the folder is gone from disk, because
// then the contents check, which accepts nothing but "synced", is not run.
bool unsynced_status(const std::string& status) {
    return status == "error" || status == "pending_upload" || status == "modified" ||
           status == "conflict";
}

// Prunes one stale category row; a reason when it is kept.
Result<bool, std::string> prune_category(FolderStructure& ctx, const SyncState& row,
                                         const std::unordered_set<std::string>& live,
                                         const std::vector<SyncState>& categories) {
    // The caller passes only rows with a non-empty path. True means the folder or its leftover
    // rows were removed, false that the folder stays and just the category row is to go, and an
    // error that the row is kept as well.
    const std::string& p = *row.local_path;
    auto below = ctx.db->find_descendants_by_path(p + "\\");
    if (!below)
        return make_unexpected("DB error loading descendants: " + below.error().to_string());
    if (std::any_of(below->begin(), below->end(),
                    [](const SyncState& r) { return unsynced_status(r.sync_status); }))
        return make_unexpected("has descendants with un-synced local changes"s);

    // A folder that a listed contact still owns (the same folder, or rows of that contact
    // below it) stays; only the stale row goes.
    const bool shared = std::any_of(categories.begin(), categories.end(),
                                    [&](const SyncState& other) {
                                        return other.id != row.id && other.contact_id &&
                                               live.contains(*other.contact_id) &&
                                               other.local_path == p;
                                    }) ||
                        std::any_of(below->begin(), below->end(), [&](const SyncState& r) {
                            return r.contact_id && live.contains(*r.contact_id);
                        });
    // Another live contact uses this folder, so nothing on disk is touched; false also tells the
    // caller to write no activity record.
    if (shared) return false;

    if (entry_exists(ctx.absolute(p))) {
        auto untracked = has_untracked_content(ctx, p);
        if (!untracked) {
            log()->warn("reconcile: cannot inspect {} ({}) — revoked client's files remain on disk",
                        p, untracked.error());
            return make_unexpected("could not verify contents: " + untracked.error());
        }
        if (*untracked) return make_unexpected("holds untracked local files"s);
        if (auto removed = remove_folder(ctx, p, kClientRemoved); !removed)
            return make_unexpected(
                fmt::format("failed to remove {}: {}", ctx.absolute(p).string(), removed.error()));
    } else {
        // There is no folder left to inspect or remove, so the rows below it go without a look at
        // the disk.
        delete_rows_below(ctx, p);
    }
    return true;
}

ReconcileOutcome contact_reconcile(FolderStructure& ctx,
                                   const std::vector<RemoteContact>& contacts) {
    std::unordered_set<std::string> live;
    for (const auto& contact : contacts) live.insert(contact.id);
    auto categories = ctx.db->list_category_states();
    if (!categories) {
        log()->error("reconcile: failed to load category sync states: {}",
                     categories.error().to_string());
        return {false, 0};
    }
    // The pointers refer into the loaded list, which stays unchanged until the loop is done. Rows
    // without a contact id, such as those of companies, are not picked.
    std::vector<const SyncState*> stale;
    for (const auto& row : *categories)
        if (row.contact_id && !live.contains(*row.contact_id)) stale.push_back(&row);
    if (stale.empty()) return {};
    (void)ctx.attributes->set_plain_directory(ctx.absolute("Contacts"));
    std::uint32_t pruned = 0;
    for (const SyncState* row : stale) {
        // Starts as success, so that a row without a path skips the folder work and goes straight
        // to its deletion.
        Result<bool, std::string> outcome = true;
        const bool has_path = row->local_path && !row->local_path->empty();
        if (has_path) outcome = prune_category(ctx, *row, live, *categories);
        if (outcome) {
            // The category row goes after the folder. If pruning fails, the row stays and the next
            // run finds the contact stale again; if the row's own deletion fails, the case is
            // reported like a kept folder.
            if (auto deleted = ctx.db->delete_sync_state(row->id); !deleted)
                outcome = make_unexpected("DB delete failed: " + deleted.error().to_string());
        }
        if (!outcome) {
            // The first refusal for a row is a warning; later ones are debug messages, so that a
            // folder kept run after run does not fill the log.
            if (mark_warned(row->id)) {
                log()->warn(
                    "reconcile: kept category {} ({}): {} — revoked client's files remain "
                    "on disk",
                    row->name, row->id, outcome.error());
            } else {
                log()->debug("reconcile: kept category {} ({}): {}", row->name, row->id,
                             outcome.error());
            }
            continue;
        }
        // A removed folder leaves an activity record; a row without a folder of its own does not.
        if (has_path && *outcome)
            (void)ctx.db->insert_activity("delete_folder", "category", row->id, *row->local_path,
                                          "remote");
        // Forgets the earlier warning, so that a row with this id that is kept at some later time
        // is warned about again.
        clear_warned(row->id);
        ++pruned;
    }
    make_category_container(ctx, "Contacts");
    if (pruned > 0) log()->info("reconcile: pruned {} stale contact folder(s)", pruned);
    return {true, pruned};
}

}  // namespace

bool mark_warned(const std::string& key) {
    std::lock_guard lock(warned_mutex);
    // The insertion reports whether the key was new, so the answer is true the first time and
    // false until the key is cleared.
    return warned_keys.insert(key).second;
}

void clear_warned(const std::string& key) {
    std::lock_guard lock(warned_mutex);
    warned_keys.erase(key);
}

// Answers true when something below may be the user's own, false when the whole tree was accounted
// for, and an error when the rows or the disk could not be read. Folders are walked but do not
// count themselves, so a tree of empty folders gives false.
Result<bool, std::string> has_untracked_content(FolderStructure& ctx, std::string_view relative) {
    const std::string rel(relative);
    auto below = ctx.db->find_descendants_by_path(rel + "\\");
    if (!below)
        return make_unexpected("DB error loading descendants: " + below.error().to_string());
    std::unordered_set<std::string> tracked;
    for (const auto& row : *below) {
        // A single row that is not synced settles the answer before the disk is read.
        if (row.sync_status != "synced") return true;
        if (row.local_path) tracked.insert(*row.local_path);
    }
    std::deque<std::filesystem::path> queue{ctx.absolute(rel)};
    while (!queue.empty()) {
        const auto dir = queue.front();
        queue.pop_front();
        // A listing that fails, or an entry that cannot be looked at, may hide the user's
        // files: the folder is kept.
        auto names = ctx.files->list_directory(dir);
        if (!names)
            return make_unexpected(
                fmt::format("read_dir {}: {}", dir.string(), names.error().message()));
        for (const auto& name : *names) {
            const auto path = dir / name;
            std::error_code ec;
            // The entry itself is looked at, not its target: a link to a folder is not walked into
            // but judged like a file.
            const auto status = std::filesystem::symlink_status(path, ec);
            if (ec) return make_unexpected(fmt::format("stat {}: {}", path.string(), ec.message()));
            if (std::filesystem::is_directory(status)) {
                queue.push_back(path);
                continue;
            }
            // Stubs and system litter do not hold a folder back, whether or not they have a row.
            if (path.extension() == ".quorvy" || is_junk_name(name)) continue;
            auto stored = to_stored_path(ctx.drive_root, path);
            // A path that has no stored form cannot be matched with a row, so it counts as
            // untracked.
            if (!stored) return true;
            if (tracked.contains(*stored)) continue;
            // A file without a row is still accepted when the sync root manages it. Links are
            // excluded from this, so one without a row counts as the user's.
            if (!std::filesystem::is_symlink(status) && ctx.sync_root->is_managed_file(path))
                continue;
            return true;
        }
    }
    return false;
}

std::uint32_t sweep_contact_folders(FolderStructure& ctx,
                                    const std::vector<RemoteContact>& contacts) {
    auto names = list_subdirectory_names(ctx.absolute("Contacts"));
    if (!names || names->empty()) return 0;
    std::unordered_set<std::string> expected, live;
    for (const auto& contact : contacts) {
        // Built from the contact's folder name and then sanitized, so that the key can match the
        // name of the folder on disk.
        expected.insert(name_key(sanitize_path_component(contact_folder_name(contact))));
        live.insert(contact.id);
    }
    auto categories = ctx.db->list_category_states();
    if (!categories) {
        log()->error("sweep: skipped — could not load category rows: {}",
                     categories.error().to_string());
        return 0;
    }
    // Empty state does not end the sweep: stale folders are still checked, and those with
    // untracked files are kept. The warning explains why they remain and is given once.
    if (categories->empty()) {
        if (mark_warned(kEmptyStateKey)) {
            log()->warn(
                "sweep: local sync state is empty but {} contact folder(s) are on disk — "
                "out-of-scope folders cannot be pruned while nothing is tracked, because "
                "untracked files are never deleted. Re-link the drive to rebuild sync state.",
                names->size());
        }
    } else {
        // Rows exist again, so a later loss of the state will be warned about anew.
        clear_warned(kEmptyStateKey);
    }
    // Only names that neither a listed contact nor a live contact's row accounts for go on to the
    // contents check.
    const auto stale = stale_names(*names, expected, *categories, live, &SyncState::contact_id);
    if (stale.empty()) return 0;
    (void)ctx.attributes->set_plain_directory(ctx.absolute("Contacts"));
    std::uint32_t count = 0;
    for (const auto& name : stale) {
        const std::string rel = join_stored("Contacts", name);
        auto untracked = has_untracked_content(ctx, rel);
        if (!untracked) {
            log()->debug("sweep: kept {} — could not verify contents: {}", rel, untracked.error());
            continue;
        }
        if (*untracked) {
            log()->debug("sweep: kept {} — holds untracked local files", rel);
            continue;
        }
        if (auto removed = remove_folder(ctx, rel, kClientRemoved); !removed) {
            log()->warn("sweep: failed to remove {}: {}", rel, removed.error());
            continue;
        }
        (void)ctx.db->insert_activity("delete_folder", "category", std::nullopt, rel, "remote");
        ++count;
    }
    make_category_container(ctx, "Contacts");
    if (count > 0) log()->info("sweep: removed {} orphaned contact folder(s)", count);
    return count;
}

std::uint32_t reconcile_company_folders(FolderStructure& ctx, const ChangesResponse& response) {
    std::uint32_t count = 0;
    // A missing list means the response says nothing about companies, so no folder is judged. A
    // list that is present but empty does start the sweep.
    if (response.companies) count += company_sweep(ctx, *response.companies);
    if (response.contacts) {
        const auto reconciled = contact_reconcile(ctx, *response.contacts);
        if (!reconciled.loaded) return 0;
        count += reconciled.pruned;
        // Runs after the reconcile, so folders that had a stale row are mostly dealt with already
        // and this pass finds the ones without. A folder the reconcile kept can come up again and
        // must pass the contents check here too.
        count += sweep_contact_folders(ctx, *response.contacts);
    }
    return count;
}

}  // namespace quorvy
