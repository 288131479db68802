/*
 * Sets up the fixed top of the drive and rebuilds the tree below it from a server snapshot. The
 * rebuild goes from contact folders to remote folders, parents first, then files, and ends with
 * the removal of folders whose owners are no longer listed. One global suppression window covers
 * the whole run, and one build cache is shared by the folder and file steps. Items that fail are
 * collected in the report while the rest goes on; a failed set-up of the drive ends the run at
 * once.
 */
#include "sync/tree/folder_structure.h"

#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "sync/tree/category_container.h"
#include "sync/tree/category_folders.h"
#include "sync/tree/folder_sweeps.h"
#include "sync/tree/path_mapper.h"
#include "sync/tree/tree_writer.h"
#include "utils/logger.h"

namespace quorvy {
namespace {

// With 4500 good files the rows are stored as 2000, 2000 and a last batch of 500 after the loop.
constexpr std::size_t kFileRowBatch = 2000;

constexpr auto log = target_logger<"quorvy_desktop_lib::sync::folder_structure">;

// Parents before children (breadth-first from the top-level folders); folders below a deleted
// folder are left out. Parent cycles were cut when the maps were loaded.
std::vector<const RemoteFolder*> folder_order(const std::vector<const RemoteFolder*>& records) {
    // The views point into the records' own strings, so the records must stay unchanged while the
    // order is worked out.
    std::unordered_set<std::string_view> known;
    for (const auto* folder : records) known.insert(folder->id);
    std::unordered_map<std::string_view, std::vector<std::size_t>> children;
    std::deque<std::size_t> queue;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& folder = *records[i];
        if (folder.is_deleted.value_or(false)) continue;
        // A deleted parent is still known, so its children are filed under it and, as it is not
        // queued, are not reached. A parent missing from the records makes the folder a starting
        // point instead, so it is not lost.
        if (folder.parent_id && known.contains(*folder.parent_id)) {
            children[*folder.parent_id].push_back(i);
        } else {
            queue.push_back(i);
        }
    }
    std::vector<bool> visited(records.size(), false);
    std::vector<const RemoteFolder*> ordered;
    while (!queue.empty()) {
        const std::size_t i = queue.front();
        queue.pop_front();
        // Two records with the same id would both queue the same children; the mark keeps a record
        // from being listed twice.
        if (visited[i]) continue;
        visited[i] = true;
        ordered.push_back(records[i]);
        if (auto it = children.find(records[i]->id); it != children.end()) {
            for (std::size_t child : it->second)
                if (!visited[child]) queue.push_back(child);
        }
    }
    return ordered;
}

// Keeps the global suppression window open for the life of the scope.
class GlobalWindow {
  public:
    explicit GlobalWindow(EchoSuppression& suppression) : suppression_(suppression) {
        suppression_.begin_global_window();
    }
    ~GlobalWindow() { suppression_.end_global_window(); }
    // A copy would end the window a second time when destroyed.
    GlobalWindow(const GlobalWindow&) = delete;
    GlobalWindow& operator=(const GlobalWindow&) = delete;

  private:
    EchoSuppression& suppression_;
};

// The rows are cleared after a failure too, so a rejected batch is reported once and does not go
// out again with the next. The error has no id because it stands for the whole batch.
void store_batch(FolderStructure& ctx, std::vector<SyncState>& rows, const char* what,
                 const char* kind, ApplyReport& report) {
    if (rows.empty()) return;
    if (auto stored = ctx.db->upsert_sync_states_batch(rows); !stored) {
        log()->error("Failed to batch upsert {} sync states: {}", what, stored.error().to_string());
        report.errors.push_back({"", kind, "Batch upsert failed: " + stored.error().to_string()});
    }
    rows.clear();
}

}  // namespace

void hide_stub_files(FolderStructure& ctx, const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // The status of the entry itself is read, so a link to a stub is not a regular file and is
        // skipped. An entry that cannot be read is passed over without ending the walk.
        std::error_code entry_ec;
        const auto status = it->symlink_status(entry_ec);
        if (entry_ec || !std::filesystem::is_regular_file(status)) continue;
        if (it->path().extension() == ".quorvy") (void)ctx.attributes->set_hidden_file(it->path());
    }
}

Result<void, std::string> ensure_drive_structure(FolderStructure& ctx) {
    (void)ctx.attributes->set_plain_directory(ctx.absolute("Contacts"));
    (void)ctx.attributes->set_plain_directory(ctx.absolute("Companies"));
    // Making Contacts makes the drive root as well if it is missing. Companies is not created
    // here, and the container call below skips it when absent.
    if (auto made = ctx.files->create_directories(ctx.absolute("Contacts")); !made)
        return make_unexpected(made.error().message());
    hide_stub_files(ctx, ctx.drive_root);
    make_category_container(ctx, "Contacts");
    make_category_container(ctx, "Companies");
    log()->info("Drive initialized at {}", ctx.drive_root.string());
    return {};
}

ApplyReport build_from_snapshot(FolderStructure& ctx, const ChangesResponse& snapshot) {
    ApplyReport report;
    GlobalWindow window(*ctx.suppression);
    if (auto ready = ensure_drive_structure(ctx); !ready) {
        report.errors.push_back({"", "drive", "Failed to initialize drive: " + ready.error()});
        return report;
    }
    const PathMaps maps = load_folder_paths(*ctx.db, snapshot);
    // Runs before folders and files are written, so that contact renames have been tried by then.
    upsert_category_folders(ctx, maps, snapshot);

    BuildCache cache;
    std::vector<SyncState> rows;
    rows.reserve(snapshot.folders.size());
    // A folder that fails is reported by its id and the loop goes on, so its children are still
    // attempted.
    for (const RemoteFolder* folder : folder_order(last_folder_records(snapshot, maps))) {
        if (auto row = create_local_folder(ctx, *folder, maps, cache); row) {
            ++report.folders_created;
            rows.push_back(std::move(*row));
        } else {
            report.errors.push_back({folder->id, "folder", row.error()});
        }
    }
    store_batch(ctx, rows, "folder", "folder_batch", report);

    // File rows go to the database in batches of bounded size, each one transaction, so that
    // memory stays flat however large the drive is and no write transaction stays open while
    // files are being written.
    rows.reserve(kFileRowBatch);
    for (const RemoteFile* file : last_file_records(snapshot.files)) {
        if (file->is_deleted.value_or(false)) continue;
        if (auto row = materialize_remote_file(ctx, *file, maps, cache); row) {
            ++report.files_created;
            rows.push_back(std::move(*row));
        } else {
            report.errors.push_back({file->id, "file", row.error()});
        }
        if (rows.size() >= kFileRowBatch) store_batch(ctx, rows, "file", "file_batch", report);
    }
    store_batch(ctx, rows, "file", "file_batch", report);

    // Comes last because the sweeps judge files by their rows: a file written above counts as
    // tracked once its batch is stored.
    report.folders_deleted += reconcile_company_folders(ctx, snapshot);
    log()->info("Build complete: {} folders, {} files created, {} folders pruned ({} errors)",
                report.folders_created, report.files_created, report.folders_deleted,
                report.errors.size());
    return report;
}

}  // namespace quorvy
