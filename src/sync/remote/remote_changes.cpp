#include "sync/remote/remote_changes.h"

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <system_error>

#include "sync/tree/category_folders.h"
#include "sync/tree/folder_sweeps.h"
#include "sync/tree/names.h"
#include "sync/tree/path_mapper.h"
#include "sync/tree/tree_writer.h"
#include "utils/logger.h"
#include "utils/time_format.h"

namespace quorvy {
namespace {

constexpr auto log = target_logger<"quorvy_desktop_lib::sync::folder_structure">;

constexpr const char* kStubExtension = ".quorvy";
constexpr std::size_t kBatchSize = 2000;

bool exists_at(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// One record's work; errors go to the report.
class Applier {
  public:
    Applier(FolderStructure& ctx, const ChangesResponse& delta)
        : ctx_(ctx), delta_(delta), maps_(load_folder_paths(*ctx.db, delta)) {}

    ApplyReport run() {
        upsert_category_folders(ctx_, maps_, delta_);
        // An id sent twice is one change, its last record: the rows written by this run are
        // stored in batches later, so an earlier record of the same id would not be seen.
        for (const RemoteFolder* folder : last_folder_records(delta_, maps_)) {
            if (folder->is_deleted.value_or(false)) {
                delete_folder(*folder);
            } else {
                put_folder(*folder);
            }
        }
        // Files find their folders' rows (and moved paths) in the database.
        flush();
        for (const RemoteFile* file : last_file_records(delta_.files)) {
            if (file->is_deleted.value_or(false)) {
                delete_file(*file);
            } else {
                put_file(*file);
            }
        }
        flush();
        report_.folders_deleted += reconcile_company_folders(ctx_, delta_);
        log()->info("Changes applied: +{}f/+{}d, ~{}f/~{}d, -{}f/-{}d ({} errors)",
                    report_.files_created, report_.folders_created, report_.files_updated,
                    report_.folders_updated, report_.files_deleted, report_.folders_deleted,
                    report_.errors.size());
        return std::move(report_);
    }

  private:
    void error(const std::string& id, const char* kind, std::string message) {
        report_.errors.push_back({id, kind, std::move(message)});
    }

    // Rows and activity entries go to the database in batches, each one transaction: one
    // commit per record would make a large delta crawl. A failed batch fails its records.
    struct Pending {
        RemoteChangeWrite write;
        std::uint32_t* counter;
        const char* kind;
        const char* failure;  // "DB upsert failed" or "DB delete failed"
    };

    void store(std::optional<SyncState> upsert, std::optional<std::string> delete_id,
               const char* operation, const char* type, const std::string& id,
               const std::optional<std::string>& path, std::uint32_t* counter,
               std::function<void(const SyncState&, SyncState&)> keep_from_stored = {}) {
        const char* failure = delete_id ? "DB delete failed" : "DB upsert failed";
        pending_.push_back(
            Pending{RemoteChangeWrite{std::move(upsert), std::move(delete_id), operation, type, id,
                                      path, std::move(keep_from_stored)},
                    counter, type, failure});
        if (pending_.size() >= kBatchSize) flush();
    }

    void flush() {
        if (pending_.empty()) return;
        std::vector<RemoteChangeWrite> writes;
        writes.reserve(pending_.size());
        for (const auto& p : pending_) writes.push_back(p.write);
        if (auto stored = ctx_.db->store_remote_changes(writes); stored) {
            for (const auto& p : pending_) ++*p.counter;
        } else {
            for (const auto& p : pending_) {
                error(p.write.entity_id, p.kind,
                      fmt::format("{}: {}", p.failure, stored.error().to_string()));
            }
        }
        pending_.clear();
    }

    std::string now() const { return format_cursor_time(ctx_.clock->now()); }

    // Whether the record's name or place changed since its row was written. An entry that
    // stayed where it was keeps its path, which may be a numbered name given when it was
    // placed beside another of the same name; recomputing it would move it onto that one.
    static bool relocated(const SyncState& row, const std::string& name,
                          const std::optional<std::string>& parent,
                          const std::optional<std::string>& contact,
                          const std::optional<std::string>& company, const std::string& old_path) {
        return old_path.empty() || row.name != name || row.parent_id != parent ||
               row.contact_id != contact || row.company_id != company;
    }

    // Renames root\from to root\to inside echo suppression of both; never replaces.
    Result<void, std::error_code> move_entry(const std::string& from, const std::string& to) {
        ScopedSuppression quiet_from(*ctx_.suppression, from);
        ScopedSuppression quiet_to(*ctx_.suppression, to);
        return ctx_.files->rename_no_replace(ctx_.absolute(from), ctx_.absolute(to));
    }

    Result<void, std::error_code> make_parent(const std::string& relative) {
        const auto parent = ctx_.absolute(relative).parent_path();
        return ctx_.files->create_directories(parent);
    }

    void put_folder(const RemoteFolder& folder) {
        auto stored = ctx_.db->get_sync_state(folder.id);
        if (!stored || !*stored) {
            auto row = create_local_folder(ctx_, folder, maps_, cache_);
            if (!row) return error(folder.id, "folder", row.error());
            const auto path = row->local_path;
            store(std::move(*row), std::nullopt, "create_folder", "folder", folder.id, path,
                  &report_.folders_created);
            return;
        }
        const SyncState& old_row = **stored;
        const std::string old_path = old_row.local_path.value_or("");
        std::string new_path = old_path;
        if (relocated(old_row, folder.name, folder.parent_id, folder.contact, folder.company,
                      old_path)) {
            auto computed = folder_path_via_parents(folder, maps_);
            if (!computed) return error(folder.id, "folder", unknown_owner_message(folder.contact));
            new_path = std::move(*computed);
        }
        if (!old_path.empty() && old_path != new_path) {
            if (!exists_at(ctx_.absolute(old_path))) {
                if (auto made = ctx_.files->create_directories(ctx_.absolute(new_path)); !made) {
                    return error(
                        folder.id, "folder",
                        fmt::format("Failed to create directory: {}", made.error().message()));
                }
            } else {
                if (auto made = make_parent(new_path); !made) {
                    return error(
                        folder.id, "folder",
                        fmt::format("Failed to create parent dir: {}", made.error().message()));
                }
                if (auto moved = move_entry(old_path, new_path); !moved) {
                    return error(
                        folder.id, "folder",
                        fmt::format("Failed to rename folder: {}", moved.error().message()));
                }
                // The rows below, queued ones included, must be stored to be rewritten.
                flush();
                if (auto rewritten = ctx_.db->rewrite_path_prefix(old_path + "\\", new_path + "\\");
                    !rewritten) {
                    log()->error("Failed to cascade path update: {}",
                                 rewritten.error().to_string());
                }
            }
        }
        SyncState row;
        row.id = folder.id;
        row.type = "folder";
        row.account_id = folder.account;
        row.contact_id = folder.contact;
        row.company_id = folder.company;
        row.parent_id = folder.parent_id;
        row.name = folder.name;
        row.local_path = new_path;
        row.remote_updated_at = folder.updated_at;
        row.local_updated_at = old_row.local_updated_at;
        row.metadata_json = old_row.metadata_json;
        row.is_downloaded = true;
        row.sync_status = "synced";
        row.last_synced_at = now();
        // The row is written with the batch, later: what others store meanwhile is kept.
        store(std::move(row), std::nullopt, "move_folder", "folder", folder.id, old_row.local_path,
              &report_.folders_updated, [](const SyncState& stored, SyncState& written) {
                  written.local_updated_at = stored.local_updated_at;
                  written.metadata_json = stored.metadata_json;
              });
    }

    void delete_folder(const RemoteFolder& folder) {
        auto stored = ctx_.db->get_sync_state(folder.id);
        if (!stored) {
            return error(folder.id, "folder",
                         fmt::format("DB error: {}", stored.error().to_string()));
        }
        if (!*stored) return;
        const auto& path = (*stored)->local_path;
        if (path && exists_at(ctx_.absolute(*path))) {
            ScopedSuppression quiet(*ctx_.suppression, *path);
            std::error_code ec;
            // Only an empty folder goes; local content keeps it.
            if (!std::filesystem::remove(ctx_.absolute(*path), ec) || ec) {
                log()->warn("Could not delete folder {} (may contain local content): {}",
                            ctx_.absolute(*path).string(),
                            ec ? ec.message() : std::string("not removed"));
            }
        }
        store(std::nullopt, folder.id, "delete_folder", "folder", folder.id, path,
              &report_.folders_deleted);
    }

    static bool needs_refresh(const SyncState& row, const RemoteFile& file) {
        if (row.sync_status != "synced") return false;
        if (row.size != file.size) return true;
        return row.is_downloaded &&
               (!row.remote_updated_at || *row.remote_updated_at != file.updated_at);
    }

    void put_file(const RemoteFile& file) {
        auto stored = ctx_.db->get_sync_state(file.id);
        if (!stored || !*stored) {
            auto row = materialize_remote_file(ctx_, file, maps_, cache_);
            if (!row) return error(file.id, "file", row.error());
            const auto path = row->local_path;
            store(std::move(*row), std::nullopt, "upload", "file", file.id, path,
                  &report_.files_created);
            return;
        }
        const SyncState& old_row = **stored;
        const std::string old_path = old_row.local_path.value_or("");
        std::string new_path = old_path;
        if (relocated(old_row, file.name, file.folder_id, file.contact, file.company, old_path)) {
            auto computed = local_path_for_file(file, maps_);
            if (!computed) return error(file.id, "file", unknown_owner_message(file.contact));
            new_path = std::move(*computed);
        }
        if (!old_path.empty() && old_path != new_path) {
            if (auto moved = move_file(old_path, new_path); !moved) {
                // The row keeps its old path: the next delta that names the file tries again.
                return error(file.id, "file",
                             fmt::format("Failed to move file: {}", moved.error().message()));
            }
        }
        const bool refresh = needs_refresh(old_row, file);
        if (auto placed = create_placeholder_or_stub(ctx_, new_path, file, refresh); !placed) {
            return error(file.id, "file", placed.error());
        }
        SyncState row;
        row.id = file.id;
        row.type = "file";
        row.account_id = file.account;
        row.contact_id = file.contact;
        row.company_id = file.company;
        row.parent_id = file.folder_id;
        row.name = file.name;
        row.local_path = new_path;
        row.remote_updated_at = file.updated_at;
        row.local_updated_at = old_row.local_updated_at;
        row.size = file.size;
        row.mime_type = file.mime_type;
        row.visibility = file.visibility;
        row.metadata_json = old_row.metadata_json;
        row.is_downloaded = refresh ? false : old_row.is_downloaded;
        // Unsent local work ("modified", "conflict", "pending_download") keeps its status, so
        // that the push and the held conflict still see it after this step.
        row.sync_status = old_row.sync_status;
        row.last_synced_at = now();
        // The row is written with the batch, later: a local edit recorded meanwhile (a status,
        // its time) and a hydration in between are kept, so that the push still sends the edit.
        store(std::move(row), std::nullopt, "update", "file", file.id, old_row.local_path,
              &report_.files_updated, [refresh](const SyncState& stored, SyncState& written) {
                  written.local_updated_at = stored.local_updated_at;
                  written.metadata_json = stored.metadata_json;
                  written.sync_status = stored.sync_status;
                  if (!refresh) written.is_downloaded = stored.is_downloaded;
              });
    }

    // The legacy stub companion, then the file or placeholder itself; never over an existing
    // entry at the target.
    Result<void, std::error_code> move_file(const std::string& old_path,
                                            const std::string& new_path) {
        const std::string old_stub = old_path + kStubExtension;
        const std::string new_stub = new_path + kStubExtension;
        if (exists_at(ctx_.absolute(old_stub))) {
            (void)make_parent(new_stub);
            (void)move_entry(old_stub, new_stub);
        }
        if (!exists_at(ctx_.absolute(old_path))) return {};
        if (auto made = make_parent(new_path); !made) return made;
        return move_entry(old_path, new_path);
    }

    void delete_file(const RemoteFile& file) {
        auto stored = ctx_.db->get_sync_state(file.id);
        if (!stored) {
            return error(file.id, "file", fmt::format("DB error: {}", stored.error().to_string()));
        }
        if (!*stored) return;
        const auto& path = (*stored)->local_path;
        if (path) {
            ScopedSuppression quiet(*ctx_.suppression, *path);
            (void)ctx_.files->remove_file(ctx_.absolute(*path + kStubExtension));
            if ((*stored)->sync_status == "synced") {
                (void)ctx_.files->remove_file(ctx_.absolute(*path));
            } else if (exists_at(ctx_.absolute(*path))) {
                // Local changes that never reached the server are not thrown away.
                log()->warn(
                    "{} was deleted on the server but has unsent local changes ({}); "
                    "the local file is kept and no longer synced",
                    *path, (*stored)->sync_status);
            }
        }
        store(std::nullopt, file.id, "delete", "file", file.id, path, &report_.files_deleted);
    }

    FolderStructure& ctx_;
    const ChangesResponse& delta_;
    PathMaps maps_;
    BuildCache cache_;
    ApplyReport report_;
    std::vector<Pending> pending_;
};

}  // namespace

ApplyReport apply_changes(FolderStructure& ctx, const ChangesResponse& delta) {
    return Applier(ctx, delta).run();
}

}  // namespace quorvy
