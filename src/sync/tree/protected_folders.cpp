/*
 * Recognises the root containers and the category folders inside them by path, and undoes local
 * changes to them. A vanished category folder is renamed back when a folder without a row stands
 * beside it, and is otherwise rebuilt from the database rows; an unknown newcomer takes the name
 * of a missing category or is removed as a duplicate. These repairs work on a copy of the context
 * that carries the drive root from the settings, while the two recreate functions use the absolute
 * path they are given. Renames and removals run under a ScopedSuppression for the paths concerned.
 */
#include "sync/tree/protected_folders.h"

#include <string>
#include <vector>

#include "platform/default_folders.h"
#include "sync/tree/folder_sweeps.h"
#include "sync/tree/tree_writer.h"
#include "utils/logger.h"

namespace quorvy {
namespace {

constexpr auto log = target_logger<"quorvy_desktop_lib::commands::auth_commands">;

// The pieces are views into `path`, so the text behind it must outlive the result.
// "Contacts\Anna/" gives "Contacts" and "Anna".
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // `start` equals the size after a trailing separator; that last round finds an empty piece,
    // adds nothing and ends the loop.
    while (start <= path.size()) {
        const std::size_t end = path.find_first_of("\\/", start);
        const std::size_t stop = end == std::string_view::npos ? path.size() : end;
        if (stop > start) out.push_back(path.substr(start, stop - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

bool is_container(std::string_view name) {
    return name == "Contacts" || name == "Companies";
}

// Links are not followed, so a link to a directory is not a plain directory. An error reads as
// false.
bool is_plain_directory(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(std::filesystem::symlink_status(path, ec));
}

// Links are not followed, so one whose target is gone still counts as an entry occupying the name.
bool exists_at(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// The context with the stored drive root; none when the setting is missing or unreadable.
std::optional<FolderStructure> with_stored_root(const FolderStructure& base) {
    auto stored = base.db->get_setting("drive_folder_path");
    // The outer test is for a failed read, the inner one for a setting that was never stored.
    if (!stored || !*stored) return std::nullopt;
    // Only the copy gets the stored root; the caller's context keeps its own.
    FolderStructure ctx = base;
    ctx.drive_root = **stored;
    return ctx;
}

}  // namespace

bool is_root_container_path(std::string_view relative_path) {
    while (!relative_path.empty() &&
           (relative_path.back() == '\\' || relative_path.back() == '/')) {
        relative_path.remove_suffix(1);
    }
    return is_container(relative_path);
}

bool is_category_folder_path(std::string_view relative_path) {
    const auto parts = components(relative_path);
    // "Contacts\Anna" qualifies, while "Contacts" has one component and "Contacts\Anna\Docs" has
    // three.
    return parts.size() == 2 && is_container(parts[0]);
}

void restore_vetoed_subtree(const FolderStructure& base, std::string_view relative_path) {
    auto ctx = with_stored_root(base);
    if (!ctx) return;
    (void)ctx->files->create_directories(ctx->absolute(relative_path));
    // The closing separator matters: without it the text for "Contacts\Ann" would also be the
    // beginning of "Contacts\Anna".
    auto rows = ctx->db->find_descendants_by_path(std::string(relative_path) + "\\");
    // By now the folder itself has been requested, so a failed lookup costs only the contents.
    if (!rows) return;
    for (const auto& row : *rows) {
        if (!row.local_path || row.local_path->empty()) continue;
        if (row.type == "file") {
            // One file that cannot be restored is logged and does not stop the rows after it.
            if (auto restored = restore_file_entry(*ctx, row); !restored)
                log()->warn("Could not restore {}: {}", *row.local_path, restored.error());
        } else if (row.type == "category" || row.type == "folder") {
            (void)ctx->files->create_directories(ctx->absolute(*row.local_path));
        }
        // Rows that are already "synced" are left alone, which spares a database write for each.
        if (row.sync_status != "synced") (void)ctx->db->update_sync_status(row.id, "synced");
    }
}

std::optional<std::filesystem::path> find_renamed_category_folder(const FolderStructure& base,
                                                                  std::string_view relative_path) {
    auto ctx = with_stored_root(base);
    if (!ctx) return std::nullopt;
    const auto parts = components(relative_path);
    if (parts.empty()) return std::nullopt;
    const std::string container(parts[0]);
    std::error_code ec;
    // A container that is missing or cannot be read gives an error here and so no candidate.
    std::filesystem::directory_iterator it(ctx->absolute(container), ec);
    if (ec) return std::nullopt;
    // increment(ec) reports a read error through `ec`, where ++ would throw. Directory order is
    // unspecified, so among several folders without a row no particular one is preferred.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        std::error_code type_ec;
        // is_directory follows links, so the second test is needed to leave out a link that leads
        // to a directory.
        if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
        const std::string name = it->path().filename().string();
        // A name that the stored form cannot represent is not a candidate.
        if (name.find('\\') != std::string::npos) continue;
        auto row = ctx->db->find_sync_state_by_path(container + "\\" + name);
        if (!row || !*row) return it->path();
    }
    return std::nullopt;
}

void put_back_category_folder(const FolderStructure& base, std::string_view relative_path) {
    if (auto ctx = with_stored_root(base)) {
        if (auto found = find_renamed_category_folder(*ctx, relative_path)) {
            const auto found_relative = to_stored_path(ctx->drive_root, *found);
            // Held in an optional because it can be set only when the found path has a stored
            // form, yet has to live until the rename is done.
            std::optional<ScopedSuppression> quiet_found;
            ScopedSuppression quiet(*ctx->suppression, relative_path);
            if (found_relative) quiet_found.emplace(*ctx->suppression, *found_relative);
            auto renamed = ctx->files->rename_no_replace(*found, ctx->absolute(relative_path));
            if (renamed) {
                log()->warn("Reverted contact/company folder rename back to: {}", relative_path);
                return;
            }
            log()->error("Rename-back failed ({}); restoring from DB instead",
                         renamed.error().message());
            // The suppression of `relative_path` is still in force while the subtree is rebuilt.
            restore_vetoed_subtree(*ctx, relative_path);
            return;
        }
    }
    // Reached without a stored drive root, in which case this does nothing, or when no folder
    // without a row was found.
    restore_vetoed_subtree(base, relative_path);
    log()->warn(
        "Protected category folder deleted locally; restored without deleting server files: {}",
        relative_path);
}

void revert_category_rename(const FolderStructure& base, const std::filesystem::path& path,
                            std::string_view relative_path) {
    const auto parts = components(relative_path);
    if (parts.size() != 2) return;
    const std::string container(parts[0]);
    FolderStructure ctx = base;
    auto stored = base.db->get_setting("drive_folder_path");
    // Unlike the other repairs, which give up without the setting, this one goes on with the
    // default folder.
    ctx.drive_root = stored && *stored ? std::filesystem::path(**stored)
                                       : std::filesystem::path(platform::default_drive_folder());

    if (auto rows = ctx.db->find_descendants_by_path(container + "\\")) {
        for (const auto& row : *rows) {
            if (row.type != "category" || !row.local_path) continue;
            const auto row_parts = components(*row.local_path);
            // Only categories directly inside the same container can be the folder's former name.
            if (row_parts.size() != 2 || row_parts[0] != container) continue;
            const auto old_path = ctx.absolute(*row.local_path);
            // A category still on disk cannot be the one renamed. With rows for Anna and Ben, and
            // Anna and Benny on disk, Anna is passed over and Benny is renamed to Ben.
            if (exists_at(old_path)) continue;
            log()->warn("Reverting category folder rename: {} -> {}", path.string(),
                        old_path.string());
            // The program's own change: the drive's guard lets it through.
            ScopedSuppression quiet_from(*ctx.suppression, relative_path);
            ScopedSuppression quiet_to(*ctx.suppression, *row.local_path);
            if (auto renamed = ctx.files->rename_no_replace(path, old_path); !renamed) {
                log()->error("Failed to revert category rename: {}", renamed.error().message());
                (void)ctx.files->create_directories(old_path);
            }
            // Ends here even if the rename failed: while a category is missing, the newcomer may
            // hold its contents and must not reach the removal below.
            return;
        }
    }

    // From here on no missing category was found, so the folder is treated as a duplicate. A link
    // or a file is left where it is.
    if (!is_plain_directory(path)) return;
    auto untracked = has_untracked_content(ctx, relative_path);
    // Files the program does not track are never deleted, nor when that cannot be told.
    if (!untracked || *untracked) return;
    // Has to stay alive until the whole tree has been removed.
    ScopedSuppression quiet(*ctx.suppression, relative_path);
    if (auto removed = ctx.files->remove_tree(path); !removed) {
        log()->error("Failed to remove duplicate category folder {}: {}", relative_path,
                     removed.error().message());
        return;
    }
    log()->info("Removed duplicate category folder left by a rename: {}", relative_path);
}

// Rebuilds only the container itself; the rows below it are not consulted. The read-only mark
// comes second because it needs a directory to be set on.
void recreate_root_container(const FolderStructure& base, const std::filesystem::path& path,
                             std::string_view relative_path) {
    log()->warn("Root container folder deleted/renamed locally, recreating: {}", relative_path);
    (void)base.files->create_directories(path);
    (void)base.attributes->set_readonly_directory(path);
}

// Makes the folder without its contents and, unlike a root container, without the read-only mark.
void recreate_category_folder(const FolderStructure& base, const std::filesystem::path& path,
                              std::string_view relative_path) {
    log()->warn("Category folder deleted locally, recreating: {}", relative_path);
    (void)base.files->create_directories(path);
}

}  // namespace quorvy
