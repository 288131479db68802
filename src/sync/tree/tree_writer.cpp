/*
 * Places remote folders and files in the local drive and builds the database row that describes
 * each. A candidate path comes from the parent's real location or, failing that, from the path
 * maps; adopt_or_pick_free_name then settles the final name, and the directory, placeholder or
 * sidecar stub is made there. Rows are returned, not stored, so the caller has to save them. One
 * BuildCache is shared by the calls of a run: it holds the names already given out and the folders
 * already placed, so a parent should be created before its children.
 */
#include "sync/tree/tree_writer.h"

#include <fmt/format.h>
#include <uuid/uuid.h>

#include "sync/drive/sidecar.h"
#include "sync/tree/names.h"
#include "utils/drive_path.h"
#include "utils/logger.h"
#include "utils/time_format.h"

namespace quorvy {
namespace {

constexpr auto log = target_logger<"quorvy_desktop_lib::sync::folder_structure">;

std::string random_uuid() {
    uuid_t id;
    uuid_generate_random(id);
    // 36 characters of text and the closing null.
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

// A stored path taken apart for numbering. `parent` is empty for a name without a separator, and
// `extension` has no dot and is unset when the name has none.
struct NameParts {
    std::string parent;
    std::string stem;
    std::optional<std::string> extension;
};

// "General\Docs\a.tar.gz" gives the parent "General\Docs", the stem "a.tar" and the extension
// "gz".
NameParts split_candidate(const std::string& candidate) {
    NameParts parts;
    const auto slash = candidate.rfind('\\');
    std::string name = candidate;
    if (slash != std::string::npos) {
        parts.parent = candidate.substr(0, slash);
        name = candidate.substr(slash + 1);
    }
    // The standard path rules apply: a name such as ".profile" is all stem and has no extension.
    const std::filesystem::path as_path(name);
    parts.stem = as_path.stem().string();
    // An empty name still needs something for the number to follow.
    if (parts.stem.empty()) parts.stem = "file";
    // A name ending in a dot yields an empty but set extension, so numbered() puts the dot back.
    if (as_path.has_extension()) parts.extension = as_path.extension().string().substr(1);
    return parts;
}

// With the tag 2, "report.pdf" becomes "report (2).pdf" for "paren"; any other pattern gives
// "report_2.pdf".
std::string numbered(const NameParts& parts, std::string_view tag, std::string_view pattern) {
    std::string name = pattern == "paren" ? fmt::format("{} ({})", parts.stem, tag)
                                          : fmt::format("{}_{}", parts.stem, tag);
    if (parts.extension) name += "." + *parts.extension;
    return join_stored(parts.parent, name);
}

// The stored form of an entry found with another letter case than asked for.
std::string stored_spelling(const std::string& candidate, const std::filesystem::path& actual) {
    // Only the last component takes the spelling found on disk: "General\Report.pdf" with an entry
    // "report.pdf" becomes "General\report.pdf". The parent stays as the candidate has it.
    const auto slash = candidate.rfind('\\');
    const std::string parent = slash == std::string::npos ? "" : candidate.substr(0, slash);
    return join_stored(parent, actual.filename().string());
}

// Decides whether an entry already on disk may serve as this entity's own. A row at the path
// settles it by id; without a row the kind of entry decides. An empty result sends the caller on
// to a numbered name.
std::optional<std::string> adopt_existing(FolderStructure& ctx, std::string_view entity_id,
                                          const std::string& candidate,
                                          const std::filesystem::path& actual, bool is_folder) {
    const std::string spelled = stored_spelling(candidate, actual);
    auto row = ctx.db->find_sync_state_by_path(spelled);
    if (!row) {
        log()->warn("adopt: sync_state lookup failed for {}: {}", candidate,
                    row.error().to_string());
        // Without the lookup the entry might belong to another entity, so it is not taken over.
        return std::nullopt;
    }
    if (*row) {
        if ((*row)->id == entity_id) return spelled;
        // The path belongs to another entity, whatever stands there on disk.
        return std::nullopt;
    }
    std::error_code ec;
    // Links are not followed, so a link is adopted neither as a folder nor as a file.
    const auto status = std::filesystem::symlink_status(actual, ec);
    if (is_folder && std::filesystem::is_directory(status)) return spelled;
    // A regular file without a row must also be one that the sync root manages; a user's own file
    // of the same name is left alone and the remote file gets another name.
    if (!is_folder && std::filesystem::is_regular_file(status) &&
        ctx.sync_root->is_managed_file(actual))
        return spelled;
    return std::nullopt;
}

// The stored spelling of the entry at `candidate` when its row belongs to `entity_id`.
std::optional<std::string> owned_by(FolderStructure& ctx, std::string_view entity_id,
                                    const std::string& candidate,
                                    const std::filesystem::path& actual) {
    // Stricter than adopt_existing: an entry without a row, or one whose lookup fails, does not
    // count as owned.
    const std::string spelled = stored_spelling(candidate, actual);
    auto row = ctx.db->find_sync_state_by_path(spelled);
    if (row && *row && (*row)->id == entity_id) return spelled;
    return std::nullopt;
}

// Fills in what folder and file rows share. The caller still has to set the id, the owner, the
// name and the path.
SyncState base_row(const FolderStructure& ctx, std::string type) {
    SyncState row;
    row.type = std::move(type);
    row.sync_status = "synced";
    row.last_synced_at = format_cursor_time(ctx.clock->now());
    return row;
}

}  // namespace

bool BuildCache::is_claimed(std::string_view relative) const {
    // Only hashes are kept. Two names with equal hashes can make a free name look taken, which
    // costs at most a different name, but a claimed name never looks free.
    return claimed_.contains(std::hash<std::string>{}(name_key(relative)));
}

void BuildCache::claim(std::string_view relative) {
    // Must use the same key and hash as is_claimed, or claims would not be found again.
    claimed_.insert(std::hash<std::string>{}(name_key(relative)));
}

// Finds where a folder really lies, which may differ from its remote name. Without an id, a usable
// row or a stored path the result is empty, and callers then derive the path from the maps.
std::optional<std::string> folder_path_by_id(Database& db,
                                             const std::optional<std::string>& folder_id,
                                             const BuildCache& cache) {
    if (!folder_id) return std::nullopt;
    // Folders placed in this run come first, because their rows were only handed to the caller and
    // the database may still lack them or hold an older path.
    if (auto it = cache.created_folders.find(*folder_id); it != cache.created_folders.end())
        return it->second;
    auto row = db.get_sync_state(*folder_id);
    if (!row || !*row || !(*row)->local_path || (*row)->local_path->empty()) return std::nullopt;
    return *(*row)->local_path;
}

// Settles the final path of an entity: the candidate itself if it is free or can be adopted, else
// the first usable number, else a random suffix. If "General\a.txt" belongs to another id and
// "General\a (2).txt" is free, the second is returned.
std::string adopt_or_pick_free_name(FolderStructure& ctx, std::string_view entity_id,
                                    const std::string& candidate, bool is_folder,
                                    BuildCache& cache) {
    // Each path returned goes through here, so two entities with the same name in one run cannot
    // be given the same path.
    auto take = [&](std::string path) {
        cache.claim(path);
        return path;
    };
    // A name claimed in this run is not even considered for adoption, since another entity has
    // just received it.
    if (!cache.is_claimed(candidate)) {
        const auto actual = cache.entries.find(ctx.absolute(candidate));
        if (!actual) return take(candidate);
        if (auto adopted = adopt_existing(ctx, entity_id, candidate, *actual, is_folder))
            return take(*adopted);
    }
    if (!cache.is_claimed(candidate) && !cache.entries.find(ctx.absolute(candidate)))
        return take(candidate);
    const NameParts parts = split_candidate(candidate);
    // Numbering starts at 2 because the plain name stands for the first.
    for (int n = 2; n <= 999; ++n) {
        std::string next = numbered(parts, std::to_string(n), "paren");
        // A claimed name may not be on disk yet, so looking at the disk alone would miss it.
        if (cache.is_claimed(next)) continue;
        const auto actual = cache.entries.find(ctx.absolute(next));
        if (!actual) return take(std::move(next));
        // The entity's own numbered entry from an earlier run is kept, not numbered again.
        if (auto own = owned_by(ctx, entity_id, next, *actual)) return take(*own);
    }
    // Reached when every number up to 999 is taken. The random part makes a clash so unlikely that
    // neither the claims nor the disk are checked again.
    return take(numbered(parts, random_uuid(), "underscore"));
}

Result<SyncState, std::string> create_local_folder(FolderStructure& ctx, const RemoteFolder& folder,
                                                   const PathMaps& maps, BuildCache& cache) {
    // A record without the flag counts as not deleted.
    if (folder.is_deleted.value_or(false)) return make_unexpected(std::string("Folder is deleted"));
    // Tested before the parent's path is used, so a folder with an unknown contact is refused even
    // when its parent is already in place.
    if (!category_root(folder.contact, folder.company, maps))
        return make_unexpected(unknown_owner_message(folder.contact));
    std::string candidate;
    // The parent's real path goes first because it may have been numbered: a child "Sub" of a
    // folder placed at "General\Docs (2)" belongs in "General\Docs (2)\Sub", which the remote
    // names alone would not give.
    if (auto parent = folder_path_by_id(*ctx.db, folder.parent_id, cache)) {
        candidate = join_stored(*parent, sanitize_path_component(folder.name));
    } else if (auto path = folder_path_via_parents(folder, maps)) {
        candidate = std::move(*path);
    } else {
        return make_unexpected(unknown_owner_message(folder.contact));
    }
    std::string path = adopt_or_pick_free_name(ctx, folder.id, candidate, true, cache);
    // Children handled later in the run find their parent's final path here.
    cache.created_folders.insert_or_assign(folder.id, path);
    const auto absolute = ctx.absolute(path);
    // Has to be asked before the directory is made; afterwards the entry exists either way.
    const bool fresh = !entry_exists(absolute);
    {
        // The block limits the suppression to the creation itself.
        ScopedSuppression quiet(*ctx.suppression, path);
        if (auto made = ctx.files->create_directories(absolute); !made) {
            return make_unexpected(fmt::format("Failed to create directory {}: {}",
                                               absolute.string(), made.error().message()));
        }
    }
    // Tells the cached directory entries about the new folder, so later name searches in this run
    // take it into account.
    cache.entries.note_created(absolute);
    // A folder that was there before may already hold entries, so only one made here is marked.
    if (fresh) cache.entries.mark_fresh(absolute);
    SyncState row = base_row(ctx, "folder");
    row.id = folder.id;
    row.account_id = folder.account;
    row.contact_id = folder.contact;
    row.company_id = folder.company;
    row.parent_id = folder.parent_id;
    // The row keeps the remote name, while local_path holds the sanitized and possibly numbered
    // one.
    row.name = folder.name;
    row.local_path = std::move(path);
    row.remote_updated_at = folder.updated_at;
    row.is_downloaded = true;
    return row;
}

// Follows the same steps as create_local_folder, but places a file without its content. The row is
// returned only when the entry was placed.
Result<SyncState, std::string> materialize_remote_file(FolderStructure& ctx, const RemoteFile& file,
                                                       const PathMaps& maps, BuildCache& cache) {
    if (!category_root(file.contact, file.company, maps))
        return make_unexpected(unknown_owner_message(file.contact));
    std::string candidate;
    // As with folders, the folder's real location is preferred to one derived from remote names.
    if (auto folder = folder_path_by_id(*ctx.db, file.folder_id, cache)) {
        candidate = join_stored(*folder, sanitize_path_component(file.name));
    } else if (auto path = local_path_for_file(file, maps)) {
        candidate = std::move(*path);
    } else {
        return make_unexpected(unknown_owner_message(file.contact));
    }
    std::string path = adopt_or_pick_free_name(ctx, file.id, candidate, false, cache);
    // With `replace` false, an entry that was adopted is not removed first.
    if (auto placed = create_placeholder_or_stub(ctx, path, file, false); !placed)
        return make_unexpected(placed.error());
    cache.entries.note_created(ctx.absolute(path));
    SyncState row = base_row(ctx, "file");
    row.id = file.id;
    row.account_id = file.account;
    row.contact_id = file.contact;
    row.company_id = file.company;
    // For a file the parent is its folder; restore_file_entry reads it back as the folder id.
    row.parent_id = file.folder_id;
    row.name = file.name;
    row.local_path = std::move(path);
    row.remote_updated_at = file.updated_at;
    // Stays unset when the server gave no size, and restore_file_entry later chooses between
    // placeholder and stub by it.
    row.size = file.size;
    row.mime_type = file.mime_type;
    row.visibility = file.visibility;
    // Nothing is downloaded here; only the entry is put in place.
    row.is_downloaded = false;
    return row;
}

namespace {

// Whether a forced replacement may delete what stands at `relative`: nothing there, a row at
// the path that is "synced", or no row and one of the drive's own entries.
Result<void, std::string> check_replaceable(FolderStructure& ctx, std::string_view relative,
                                            const std::filesystem::path& absolute) {
    std::error_code ec;
    // Links are not followed, so a link without a target still counts as something standing there.
    if (!std::filesystem::exists(std::filesystem::symlink_status(absolute, ec))) return {};
    auto row = ctx.db->find_sync_state_by_path(relative);
    // Without the row it cannot be told whether there are local changes, so the replacement is
    // refused.
    if (!row) return make_unexpected("row lookup failed: " + row.error().to_string());
    if (*row) {
        if ((*row)->sync_status == "synced") return {};
        return make_unexpected(
            fmt::format("{} has local changes ({}); not replaced", relative, (*row)->sync_status));
    }
    if (ctx.sync_root->is_managed_file(absolute)) return {};
    return make_unexpected(fmt::format("{} holds untracked local content; not replaced", relative));
}

// Replaces the entry at `relative` by a fresh placeholder. False when on-demand files are not
// used for it.
Result<bool, std::string> replace_with_placeholder(FolderStructure& ctx, std::string_view relative,
                                                   std::int64_t size, std::string_view identity) {
    // A negative size stands for an unknown one. False makes the caller write a stub.
    if (size < 0) return false;
    if (!ctx.sync_root->start_sync_root(ctx.drive_root)) {
        ctx.sync_root->warn_cloud_filter_unavailable();
        return false;
    }
    const auto absolute = ctx.absolute(relative);
    if (!absolute.has_parent_path())
        return make_unexpected(std::string("placeholder path has no parent directory"));
    (void)ctx.files->create_directories(absolute.parent_path());
    if (!absolute.has_filename())
        return make_unexpected(std::string("placeholder path has no file name"));
    // Must pass before the removal below, which could not be undone.
    if (auto allowed = check_replaceable(ctx, relative, absolute); !allowed)
        return make_unexpected(allowed.error());
    // Covers both the removal and the creation, which together are one change by the program.
    ScopedSuppression quiet(*ctx.suppression, relative);
    (void)ctx.files->remove_file(absolute);
    auto created = ctx.sync_root->create_placeholder(absolute.parent_path(),
                                                     absolute.filename().string(), size, identity);
    if (!created) return make_unexpected(created.error());
    return true;
}

// Writes the sidecar file that stands in for a remote file without a placeholder. An entry that
// already exists counts as success and keeps its content.
Result<void, StubError> write_stub(FolderStructure& ctx, const std::filesystem::path& absolute,
                                   const SidecarMetadata& metadata) {
    const std::string bytes = write_sidecar_metadata(metadata);
    // The rename without replacement is the existence test: an entry already there is never
    // overwritten.
    const auto temporary = temporary_path_beside(absolute);
    auto written = ctx.files->write_file(absolute, bytes, WriteMode::NoReplace, temporary);
    // The folder is made only after a write has failed for lack of it, and the write is then tried
    // once more; any other error goes straight to the checks below.
    if (!written && written.error() == std::errc::no_such_file_or_directory) {
        if (auto made = ctx.files->create_directories(absolute.parent_path()); !made)
            return make_unexpected(StubError(StubError::Kind::Io, made.error().message()));
        written = ctx.files->write_file(absolute, bytes, WriteMode::NoReplace, temporary);
    }
    if (!written && written.error() == std::errc::file_exists) return {};
    if (!written) return make_unexpected(StubError(StubError::Kind::Io, written.error().message()));
    return {};
}

}  // namespace

Result<void, std::string> create_placeholder_or_stub(FolderStructure& ctx,
                                                     std::string_view relative,
                                                     const RemoteFile& file, bool replace) {
    // A placeholder of unknown size could never be opened (every download would differ from
    // its size), so such a file gets a stub.
    const std::int64_t size = file.size.value_or(-1);
    // Both ways answer alike: an error ends the call, true means the placeholder is in place, and
    // false means that a stub is needed.
    auto placed = replace
                      ? replace_with_placeholder(ctx, relative, size, file.id)
                      : ctx.sync_root->ensure_placeholder(ctx.drive_root, relative, size, file.id);
    if (!placed) return make_unexpected("Failed to create placeholder: " + placed.error());
    if (*placed) return {};
    if (auto stub = write_stub(ctx, ctx.absolute(relative), sidecar_for(file)); !stub)
        return make_unexpected("Failed to create sidecar: " + stub.error().to_string());
    return {};
}

// Puts a file back from its stored row alone, without a remote record. The context must already
// carry the right drive root.
Result<void, std::string> restore_file_entry(FolderStructure& ctx, const SyncState& row) {
    if (!row.local_path || row.local_path->empty())
        return make_unexpected(std::string("row has no local path"));
    // A size the server never gave cannot make a placeholder (it would never read): the file
    // gets its stub, which a download replaces.
    if (row.size && *row.size >= 0) {
        // The true or false in the result is not looked at: where on-demand files are not in use
        // nothing is placed, and no stub is written either.
        auto placed =
            ctx.sync_root->ensure_placeholder(ctx.drive_root, *row.local_path, *row.size, row.id);
        if (!placed) return make_unexpected("Failed to create placeholder: " + placed.error());
        return {};
    }
    // Rebuilt field by field from the row, as there is no remote record here to give to
    // sidecar_for.
    SidecarMetadata metadata;
    metadata.id = row.id;
    metadata.name = row.name;
    metadata.mime_type = row.mime_type;
    metadata.visibility = row.visibility;
    // A row without a remote time gives an empty text rather than an error.
    metadata.remote_updated_at = row.remote_updated_at.value_or("");
    metadata.contact_id = row.contact_id;
    metadata.company_id = row.company_id;
    metadata.folder_id = row.parent_id;
    // Stays in force until the stub is written, including the creation of a missing parent folder.
    ScopedSuppression quiet(*ctx.suppression, *row.local_path);
    if (auto stub = write_stub(ctx, ctx.absolute(*row.local_path), metadata); !stub)
        return make_unexpected("Failed to create sidecar: " + stub.error().to_string());
    return {};
}

}  // namespace quorvy
