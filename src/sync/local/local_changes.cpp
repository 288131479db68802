/*
 * Turns file events from the drive into change_queue rows, and asks for a sync when something was
 * queued. The loop in run gathers events into batches, and each batch shares one write transaction
 * and cached lookups. A removal of a known file or folder is held for a while, so that a matching
 * creation in the same folder can turn the pair into a rename; otherwise it is queued as a
 * deletion once the hold ends. Root containers and category folders are put back instead of being
 * queued as deleted. After an overflow of the watcher, a walk of the drive feeds unknown items
 * through the same path.
 */
#include "sync/local/local_changes.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "database/connection.h"
#include "sync/drive_keys.h"
#include "sync/tree/protected_folders.h"
#include "utils/event_sink.h"
#include "utils/file_read.h"
#include "utils/logger.h"
#include "utils/time_parse.h"

namespace quorvy {
namespace {

namespace fs = std::filesystem;

constexpr auto log = target_logger<"quorvy_desktop_lib::commands::auth_commands">;

// The most events handled in one transaction: what the watcher's channel holds when full.
constexpr std::size_t kBatchLimit = 256;

// The parent of a drive-relative path ("\" separators) as text; empty when it has none.
std::string parent_key(std::string_view relative_path) {
    // Contacts\X\a.txt gives Contacts\X, while a.txt gives an empty string. Held removals are
    // grouped by this value.
    const auto cut = relative_path.rfind('\\');
    return cut == std::string_view::npos ? std::string()
                                         : std::string(relative_path.substr(0, cut));
}

std::string last_component(std::string_view relative_path) {
    const auto cut = relative_path.rfind('\\');
    return std::string(cut == std::string_view::npos ? relative_path
                                                     : relative_path.substr(cut + 1));
}

// Non-empty pieces between "\" and "/".
std::size_t depth(const std::optional<std::string>& path) {
    if (!path) return 0;
    std::size_t count = 0;
    bool in_piece = false;
    for (const char c : *path) {
        const bool separator = c == '\\' || c == '/';
        if (!separator && !in_piece) ++count;
        in_piece = !separator;
    }
    return count;
}

// Every piece between "\" and "/", empty ones included.
std::vector<std::string> split_all(std::string_view path) {
    // Starts with one empty piece, so even an empty path gives one element, and a\\b gives a, an
    // empty piece and b.
    std::vector<std::string> out(1);
    for (const char c : path) {
        if (c == '\\' || c == '/') {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

// Whether something stands at the path (metadata readable, links followed).
bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::status(path, ec));
}

bool is_directory(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(fs::status(path, ec));
}

std::optional<std::int64_t> file_size(const std::string& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // Without a size a created file cannot be paired with a held removal.
    if (ec) return std::nullopt;
    return static_cast<std::int64_t>(size);
}

nlohmann::json text_or_null(const std::optional<std::string>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// The sorted json type writes the keys in ascending order.
std::string owner_payload(const OwnerIds& owner) {
    // An owner with only contact 7 gives {"companyId":null,"contactId":"7"}: both keys are written
    // even when an id is missing.
    return nlohmann::json{{"companyId", text_or_null(owner.company_id)},
                          {"contactId", text_or_null(owner.contact_id)}}
        .dump();
}

// A vetoed path comes from the guard in lower case. The folder it names is found under its real
// spelling (names are case-sensitive here): the root container, or the row's stored path. None
// without a row: a spelling made up from the key would be another folder.
std::optional<std::string> spelled_vetoed_path(Database& db, const std::string& key) {
    if (drive_path_key(key) == "contacts") return "Contacts";
    if (drive_path_key(key) == "companies") return "Companies";
    auto row = db.find_sync_state_by_path(key);
    if (row && *row && (*row)->local_path) return *(*row)->local_path;
    return std::nullopt;
}

EchoSuppressionRegistry& required_registry(EchoSuppressionRegistry* registry) {
    if (registry == nullptr) throw std::invalid_argument("LocalChangePipeline: no echo registry");
    return *registry;
}

}  // namespace

// suppression_ is bound from parts_ and not from the moved-from argument, so parts_ has to be
// declared before it. A null registry throws here, before any event is taken.
LocalChangePipeline::LocalChangePipeline(LocalChangeParts parts)
    : parts_(std::move(parts)), suppression_(required_registry(parts_.suppression)) {}

void LocalChangePipeline::run(Receiver<LocalChangeEvent> receiver) {
    std::vector<LocalChangeEvent> events;
    for (;;) {
        // Refused deletions and rescans come before the wait for events, while no batch is open.
        // The receive timeout bounds how long such a request waits on an idle channel.
        drain_vetoed_folder_deletes();
        if (parts_.take_rescan_request) {
            if (auto suppressed = parts_.take_rescan_request()) rescan_drive(*suppressed);
        }
        auto event = receiver.recv_for(parts_.timings.receive_wait);
        if (!event) {
            // Read before the flush, because on a closed channel no creation can arrive any more
            // to pair with a held removal: everything held is then queued, whatever its age.
            const bool closed = receiver.is_closed();
            const bool own = begin_batch();
            flush_removals(closed);
            if (own) finish_batch();
            if (closed) return;
            continue;
        }
        events.clear();
        events.push_back(std::move(*event));
        // Takes what is already in the channel without waiting, so a lone event is handled at once
        // and a burst shares one transaction.
        while (events.size() < kBatchLimit) {
            auto more = receiver.try_recv();
            if (!more) break;
            events.push_back(std::move(*more));
        }
        handle_events(std::move(events));
    }
}

void LocalChangePipeline::handle_events(std::vector<LocalChangeEvent> events) {
    const bool own = begin_batch();
    for (auto& event : events) handle_event(std::move(event));
    if (own) finish_batch();
}

// Answers true only to the caller that opened the batch, and that caller has to finish it. A
// nested call gets false and leaves the open batch alone, so handle_events can also run inside a
// larger one.
bool LocalChangePipeline::begin_batch() {
    if (batch_) return false;
    batch_.emplace();
    return true;
}

void LocalChangePipeline::finish_batch() {
    if (!batch_) return;
    release_database();
    // The flags are copied and the batch is closed before the two calls below; with batch_ still
    // set, they would only set the flags again. The commit comes first, so the sync is asked for
    // after the queued rows were stored.
    const bool sync = batch_->sync_requested;
    const bool changed = batch_->files_changed;
    batch_.reset();
    if (sync) request_sync();
    if (changed) notify_files_changed();
}

// Commits the writes made so far but keeps the batch and its two flags. The callers use it before
// work on the folders themselves; the next call of db() opens a new write batch. The caches go
// too, since rows may change in between.
void LocalChangePipeline::release_database() {
    if (!caching()) return;
    if (auto done = batch_->writes->end(); !done) {
        log()->error("Failed to store queued local changes: {}", done.error().to_string());
    }
    batch_->writes.reset();
    forget_lookups();
    batch_->pending_uploads.clear();
}

Database& LocalChangePipeline::db() {
    // The write batch is opened at the first database access, so a batch whose events are all
    // suppressed opens no transaction. Outside a batch, calls go straight to the database.
    if (batch_ && !batch_->writes) batch_->writes.emplace(parts_.db->begin_write_batch());
    return *parts_.db;
}

void LocalChangePipeline::forget_lookups() {
    if (!batch_) return;
    batch_->rows.clear();
    batch_->owners.clear();
}

void LocalChangePipeline::mark_modified(const std::string& id) {
    (void)db().update_sync_status(id, "modified");
    // A cached row would still show the old status. Two Modified events for one synced file in a
    // batch would then queue two updates, as queue_file_change relies on seeing "modified" the
    // second time.
    forget_lookups();
}

bool LocalChangePipeline::has_pending_upload(const std::string& path) {
    // Called before caching() is asked, because db() may be what opens the write batch; the same
    // order is used in path_owner and row_at.
    Database& database = db();
    if (caching()) {
        if (const auto it = batch_->pending_uploads.find(path); it != batch_->pending_uploads.end())
            return it->second;
    }
    auto pending = database.count_pending_uploads_for_exact_path(path);
    const bool found = pending && *pending > 0;
    // A failed count answers false but is not cached, so the next event for the path asks again.
    if (pending && caching()) batch_->pending_uploads.emplace(path, found);
    return found;
}

std::optional<OwnerPair> LocalChangePipeline::path_owner(const std::string& path) {
    Database& database = db();
    if (caching()) {
        if (const auto it = batch_->owners.find(path); it != batch_->owners.end())
            return it->second;
    }
    auto owner = database.find_path_owner(path);
    if (!owner) return std::nullopt;
    if (caching()) batch_->owners.emplace(path, *owner);
    return *owner;
}

void LocalChangePipeline::drain_vetoed_folder_deletes() {
    if (!parts_.take_vetoed_folder_deletes) return;
    for (const auto& vetoed : parts_.take_vetoed_folder_deletes()) {
        // The path is looked up first because restoring needs the real spelling, while the
        // comparison with held removals below works on folded keys.
        const auto path = spelled_vetoed_path(*parts_.db, vetoed);
        if (!path) {
            // The refused folder is still there; nothing is known below it to restore.
            log()->info("Refused folder deletion has no row to restore from: {}", vetoed);
            continue;
        }
        const std::string key = drive_path_key(vetoed);
        // Removals held for the folder or its contents are forgotten, so that they do not come up
        // later as deletions of what is being restored. The added separator keeps a folder ab out
        // when a was refused.
        drop_held_removals([&](const std::string& held) {
            const std::string row_key = drive_path_key(held);
            return row_key == key || row_key.starts_with(key + "\\");
        });
        restore_vetoed_subtree(parts_.drive, *path);
        notify_files_changed();
        log()->info("Restored vetoed folder subtree: {}", *path);
    }
}

// Routes one event. The order matters: suppressed paths and unreadable entries go first, then the
// kind is corrected against the disk, then category folders are put back, then a creation is tried
// as the second half of a rename. Only what remains is held as a removal or processed directly.
void LocalChangePipeline::handle_event(LocalChangeEvent event) {
    const std::string& rel = event.relative_path;
    if (is_suppressed(rel)) return;
    if (skip_unreadable_entry(event)) return;

    if (event.kind != LocalChangeKind::Removed && !exists(event.path)) {
        // The item may be gone by the time its event is handled. If a row knows the path, the
        // event counts as a removal; without a row it keeps its kind.
        if (auto row = row_at(rel); row && *row) event.kind = LocalChangeKind::Removed;
    }

    if (event.kind == LocalChangeKind::Removed && is_category_folder_path(rel) &&
        !exists(event.path)) {
        if (auto row = row_at(rel); row && *row && (*row)->type == "category") {
            // The contents go with the folder, so their removals may already be held; they are
            // dropped before the folder is put back, or they would be processed as deletions
            // later.
            drop_held_removals([&](const std::string& path) {
                return path == rel || path.starts_with(rel + "\\");
            });
            release_database();
            put_back_category_folder(parts_.drive, rel);
            return;
        }
    }

    if (event.kind == LocalChangeKind::Created && try_pair_rename(event)) return;

    if (event.kind == LocalChangeKind::Removed && !rel.empty()) {
        if (auto row = row_or_none(rel); row && (row->type == "file" || row->type == "folder")) {
            // The row is marked while the removal is held, but nothing is queued yet. A matching
            // creation turns it into a rename, and flush_removals processes the event otherwise.
            mark_modified(row->id);
            pending_removals_[parent_key(rel)].push_back(
                PendingRemoval{std::move(*row), steady_now(), std::move(event)});
            return;
        }
    }

    if (process_local_change(event)) {
        request_sync();
        notify_files_changed();
    }
}

// Looks for a held removal in the same folder that could be the old name of a created item.
// Folders match on type alone, files also on equal size: after Docs\a.txt with 120 bytes goes, a
// new Docs\b.txt with 120 bytes is taken as its rename. A move to another folder is not paired,
// since the parent keys differ. True means that the event needs no further handling.
bool LocalChangePipeline::try_pair_rename(const LocalChangeEvent& created) {
    const auto bucket = pending_removals_.find(parent_key(created.relative_path));
    if (bucket == pending_removals_.end()) return false;
    const bool directory = is_directory(created.path);
    const auto size = directory ? std::nullopt : file_size(created.path);
    const auto now = steady_now();
    auto& entries = bucket->second;
    const auto match = std::find_if(entries.begin(), entries.end(), [&](const PendingRemoval& p) {
        // Clamped at zero, so a removal stamped later than now counts as new.
        const auto age = std::max(now - p.removed_at, SteadyDuration::zero());
        if (age >= parts_.timings.rename_window) return false;
        if (directory) return p.row.type == "folder";
        return p.row.type == "file" && size && p.row.size && *p.row.size == *size;
    });
    if (match == entries.end()) return false;
    // Moved out before the erase, which destroys the element; erasing an emptied bucket also ends
    // the life of the entries reference, so neither is used below.
    const PendingRemoval removal = std::move(*match);
    entries.erase(match);
    if (entries.empty()) pending_removals_.erase(bucket);

    const std::string& old_path = removal.event.relative_path;
    const std::string& new_path = created.relative_path;
    const bool folder = removal.row.type == "folder";
    const std::string operation = folder ? "rename_folder" : "rename";
    const std::string entity = folder ? "folder" : "file";
    log()->info("{} rename detected: {} -> {} (ID: {})", entity, old_path, new_path,
                removal.row.id);
    const nlohmann::json payload{{"newLocalPath", new_path},
                                 {"newName", last_component(new_path)},
                                 {"oldLocalPath", old_path}};
    auto queued =
        db().enqueue_change(operation, entity, removal.row.id, created.path, payload.dump());
    if (!queued) {
        log()->error("Failed to queue {}: {}", operation, queued.error().to_string());
        return true;
    }
    (void)db().update_local_path(removal.row.id, new_path);
    mark_modified(removal.row.id);
    // The rows below the folder follow it to the new path. The trailing separators keep a rename
    // of Docs from touching Docs2.
    if (folder) (void)db().rewrite_path_prefix(old_path + "\\", new_path + "\\");
    // The prefix rewrite changed many rows, so cached rows and owners under the old and the new
    // path no longer hold.
    forget_lookups();
    // The grace after the release drops the events of the rename's tail.
    suppression_.suppress_path(new_path);
    suppression_.release_path(new_path);
    request_sync();
    return true;
}

// Hands over the removals whose rename window has passed, or all of them. It iterates over
// pending_removals_ while calling process_local_change, which therefore must not change that map.
void LocalChangePipeline::flush_removals(bool all) {
    const auto now = steady_now();
    bool queued = false;
    for (auto bucket = pending_removals_.begin(); bucket != pending_removals_.end();) {
        auto& entries = bucket->second;
        for (auto entry = entries.begin(); entry != entries.end();) {
            const auto age = std::max(now - entry->removed_at, SteadyDuration::zero());
            if (all || age > parts_.timings.rename_window) {
                // The call stands left of the || on purpose: the other way round, no removal after
                // the first queued one would be processed.
                queued = process_local_change(entry->event) || queued;
                entry = entries.erase(entry);
            } else {
                ++entry;
            }
        }
        bucket = entries.empty() ? pending_removals_.erase(bucket) : std::next(bucket);
    }
    if (queued) {
        request_sync();
        notify_files_changed();
    }
}

// Walks the whole drive and handles what has neither a row nor a queued folder creation as newly
// created. Items that have a row are skipped, so changed contents and deletions are not looked for
// here. The snapshot covers paths the program wrote around the time of the loss, whose live
// suppression may have ended since.
void LocalChangePipeline::rescan_drive(const SuppressionSnapshot& suppressed) {
    const fs::path& root = parts_.drive.drive_root;
    if (root.empty()) return;
    log()->info("Rescanning the drive for changes the watcher lost: {}", root.string());
    const bool own = begin_batch();
    // A folder whose creation is queued has no row yet; it must not be queued again.
    std::unordered_set<std::string> queued_folders;
    if (auto pending = db().list_pending_changes()) {
        for (const auto& change : *pending) {
            if (change.operation == ChangeOperation::CreateFolder && change.local_path) {
                queued_folders.insert(*change.local_path);
            }
        }
    }
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    std::size_t found = 0;
    std::size_t walked = 0;
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // The walk commits as it goes, so that the database is not held for all of it.
        if (own && ++walked % kBatchLimit == 0) {
            // Entries 256, 512 and so on each end a batch, which also sends the sync request and
            // the notice for what was found so far. Inside a caller's batch this is left out, as
            // that batch is not ours to finish.
            finish_batch();
            begin_batch();
        }
        auto event = build_change_event(root.string(), it->path(), LocalChangeKind::Created);
        if (!event) {
            // Hidden folders are never watched; nothing below them counts.
            if (it->path().filename().string().starts_with('.')) it.disable_recursion_pending();
            continue;
        }
        if (suppressed.covers(event->relative_path)) continue;
        // Rows are keyed by the path relative to the drive, while queued changes hold the full
        // path; hence the two different fields.
        if (row_or_none(event->relative_path) || queued_folders.contains(event->path)) continue;
        ++found;
        // Goes through the normal route, so a lost creation can still pair with a held removal.
        // The count above therefore includes items that end up not being queued.
        handle_event(std::move(*event));
    }
    if (own) finish_batch();
    log()->info("Rescan done: {} unknown items handled", found);
}

// Answers whether something was queued, which decides if the caller asks for a sync. Suppression
// and unreadable entries are tested again because flush_removals comes here directly, possibly
// long after the event was first seen.
bool LocalChangePipeline::process_local_change(const LocalChangeEvent& event) {
    const std::string& rel = event.relative_path;
    if (is_suppressed(rel)) return false;
    if (skip_unreadable_entry(event)) return false;

    // A root container is recreated when it is missing and is otherwise ignored, so no change of
    // the container itself reaches the queue.
    if (is_root_container_path(rel)) {
        if (!exists(event.path)) {
            release_database();
            recreate_root_container(parts_.drive, event.path, rel);
        }
        return false;
    }

    if (is_category_folder_path(rel)) {
        switch (event.kind) {
            case LocalChangeKind::Modified:
                return false;
            case LocalChangeKind::Created: {
                auto row = row_at(rel);
                // The lookup has to succeed and find nothing: on a database error the folder may
                // well be a known category, and renaming it back would be wrong.
                if (row && !*row && is_directory(event.path)) {
                    release_database();
                    revert_category_rename(parts_.drive, event.path, rel);
                }
                return false;
            }
            case LocalChangeKind::Removed: {
                auto row = row_at(rel);
                // A failed lookup cannot tell a category from an ordinary folder, so nothing is
                // deleted on the strength of it.
                if (!row) return false;
                if (*row && (*row)->type == "category") {
                    release_database();
                    recreate_category_folder(parts_.drive, event.path, rel);
                    return false;
                }
                // A path of this form without a category row is treated like any other removal
                // further down.
                break;
            }
        }
    }

    if (event.kind == LocalChangeKind::Created && is_directory(event.path)) {
        return queue_new_folder(event);
    }
    if (event.kind == LocalChangeKind::Removed) return queue_deletion(event);
    if (is_directory(event.path)) return false;  // a folder itself is never updated
    return queue_file_change(event);
}

bool LocalChangePipeline::skip_unreadable_entry(const LocalChangeEvent& event) {
    if (event.kind == LocalChangeKind::Removed) {
        // Forgetting the path lets a later unreadable entry of the same name be reported again.
        reported_unreadable_.erase(event.path);
        return false;
    }
    // A link would upload what lies outside the drive, and opening a named pipe waits for a
    // writer: such entries are named once and otherwise left alone.
    const auto kind = unreadable_entry_kind(event.path);
    if (!kind) return false;
    // The path was reported before: still skipped, but without another log line or queue row.
    if (!reported_unreadable_.insert(event.path).second) return true;
    const std::string text = not_synced_text(last_component(event.relative_path), *kind);
    log()->warn("{}", text);
    // The upload is queued and at once abandoned with the text, so the entry leaves a record in
    // the queue.
    if (auto id = db().enqueue_change("upload", "file", std::nullopt, event.path, std::nullopt)) {
        (void)db().abandon_change(*id, text);
    }
    return true;
}

bool LocalChangePipeline::queue_new_folder(const LocalChangeEvent& event) {
    const std::string& rel = event.relative_path;
    if (row_or_none(rel)) return false;
    const OwnerIds owner = resolve_owner_folder(rel);
    // A folder needs a contact or a company to be created under, so one placed directly in the
    // drive root is not queued. Files differ: queue_file_change queues them with null ids.
    if (!owner.contact_id && !owner.company_id) return false;
    const std::string name = last_component(rel);
    if (name.empty()) return false;
    const nlohmann::json payload{{"companyId", text_or_null(owner.company_id)},
                                 {"contactId", text_or_null(owner.contact_id)},
                                 {"name", name}};
    auto queued =
        db().enqueue_change("create_folder", "folder", std::nullopt, event.path, payload.dump());
    if (!queued) {
        log()->error("Failed to queue folder creation for {}: {}", rel, queued.error().to_string());
        return false;
    }
    log()->info("Queued folder creation: {}", rel);
    return true;
}

// Without a row the file is new and is queued as an upload; with a row it is queued as an update,
// unless the event looks like the tail of a sync or a change is already under way.
bool LocalChangePipeline::queue_file_change(const LocalChangeEvent& event) {
    const std::string& rel = event.relative_path;
    auto row = row_or_none(rel);
    if (!row) {
        // Several events usually arrive while one file is being written; the row appears only
        // after the upload, so until then the pending queue row stops duplicates.
        if (has_pending_upload(event.path)) return false;
        const OwnerIds owner = resolve_owner_folder(rel);
        auto queued =
            db().enqueue_change("upload", "file", std::nullopt, event.path, owner_payload(owner));
        if (!queued) {
            log()->error("Failed to queue upload for {}: {}", rel, queued.error().to_string());
            return false;
        }
        if (caching()) batch_->pending_uploads[event.path] = true;
        return true;
    }
    if (row->last_synced_at) {
        if (const auto synced = parse_rfc3339(*row->last_synced_at)) {
            // Whole seconds, rounded towards zero: with a tail of 5 s, an event 5.9 s after the
            // sync still counts as part of the program's own write.
            const auto since = std::chrono::duration_cast<std::chrono::seconds>(now() - *synced);
            if (since <= parts_.timings.own_write_tail) return false;
        }
    }
    // A downloaded file that is already "modified" or in "conflict" gets no second update. For a
    // file not marked as downloaded the status is not looked at.
    if (row->is_downloaded && row->sync_status != "synced") return false;
    auto queued = db().enqueue_change("update", "file", row->id, event.path, std::nullopt);
    if (!queued) {
        log()->error("Failed to queue update for {}: {}", rel, queued.error().to_string());
        return false;
    }
    mark_modified(row->id);
    return true;
}

bool LocalChangePipeline::queue_deletion(const LocalChangeEvent& event) {
    const std::string& rel = event.relative_path;
    // Something stands at the path again, for instance after the hold of a removal, so it must not
    // be deleted on the server.
    if (exists(event.path)) return false;
    bool queued = false;
    auto row = row_or_none(rel);
    // A folder may have no row of its own while items below it do, so those are still queued.
    if (!row) return queue_subtree_delete(rel);
    const bool folder = row->type == "folder";
    // The contents are queued before the folder itself, so that the folder's own deletion comes
    // last.
    if (folder) queued = queue_subtree_delete(rel);
    auto done = db().enqueue_change(folder ? "delete_folder" : "delete", row->type, row->id,
                                    event.path, std::nullopt);
    if (done) {
        mark_modified(row->id);
        queued = true;
    } else {
        log()->error("Failed to queue delete for {}: {}", rel, done.error().to_string());
    }
    return queued;
}

// Queues a deletion for each row below the folder, the deepest first and files before folders at
// equal depth. Below Contacts\X, the rows Docs, a.txt and Docs\b.txt come out as Docs\b.txt,
// a.txt, Docs, so a folder follows its contents. Rows that fail to queue are passed over; the
// answer is true if at least one was queued.
bool LocalChangePipeline::queue_subtree_delete(std::string_view relative_path) {
    const std::string prefix = std::string(relative_path) + "\\";
    auto found = db().find_descendants_by_path(prefix);
    if (!found) return false;
    std::vector<SyncState> rows;
    for (auto& row : *found) {
        // The lookup folds case; a folder whose name differs only in case is another folder.
        if (row.local_path && row.local_path->starts_with(prefix)) rows.push_back(std::move(row));
    }
    std::stable_sort(rows.begin(), rows.end(), [](const SyncState& a, const SyncState& b) {
        const auto da = depth(a.local_path);
        const auto db = depth(b.local_path);
        if (da != db) return da > db;
        return a.type != "folder" && b.type == "folder";
    });
    bool queued = false;
    for (const auto& row : rows) {
        const bool folder = row.type == "folder";
        if (db().enqueue_change(folder ? "delete_folder" : "delete", row.type, row.id,
                                row.local_path, std::nullopt)) {
            mark_modified(row.id);
            queued = true;
        }
    }
    return queued;
}

// The parent's row is the closest source of the owner, if it carries an id. Otherwise the first
// two pieces decide: for Contacts\X\Docs\a.txt with no row for Docs, the owner of Contacts\X is
// looked up. An item directly in the root has no owner, and a failed lookup also gives empty ids.
OwnerIds LocalChangePipeline::resolve_owner_folder(std::string_view relative_path) {
    const std::string parent = parent_key(relative_path);
    if (parent.empty()) return {};
    if (auto row = row_or_none(parent); row && (row->type == "category" || row->type == "folder") &&
                                        (row->contact_id || row->company_id)) {
        return OwnerIds{row->contact_id, row->company_id};
    }
    const auto pieces = split_all(relative_path);
    if (pieces.size() < 2) return {};
    auto owner = path_owner(pieces[0] + "\\" + pieces[1]);
    if (!owner) return {};
    return *owner;
}

std::size_t LocalChangePipeline::held_removals() const {
    std::size_t count = 0;
    for (const auto& [key, entries] : pending_removals_) count += entries.size();
    return count;
}

void LocalChangePipeline::drop_held_removals(
    const std::function<bool(const std::string&)>& covered) {
    for (auto bucket = pending_removals_.begin(); bucket != pending_removals_.end();) {
        std::erase_if(bucket->second, [&](const PendingRemoval& p) {
            // Compares the path stored in the row, not the one in the event; a row without a path
            // is tested as an empty string.
            return covered(p.row.local_path.value_or(std::string()));
        });
        bucket = bucket->second.empty() ? pending_removals_.erase(bucket) : std::next(bucket);
    }
}

DbResult<std::optional<SyncState>> LocalChangePipeline::row_at(std::string_view relative_path) {
    Database& database = db();
    if (!caching()) return database.find_sync_state_by_exact_path(relative_path);
    std::string key(relative_path);
    if (const auto it = batch_->rows.find(key); it != batch_->rows.end()) return it->second;
    auto row = database.find_sync_state_by_exact_path(relative_path);
    // A successful lookup that found no row is cached too; only errors are asked again. Code that
    // adds or changes rows during a batch has to call forget_lookups.
    if (row) batch_->rows.emplace(std::move(key), *row);
    return row;
}

std::optional<SyncState> LocalChangePipeline::row_or_none(std::string_view relative_path) {
    auto row = row_at(relative_path);
    if (!row) return std::nullopt;
    // A database error and a missing row look the same to callers of this method; where the
    // difference matters, row_at is used instead.
    return std::move(*row);
}

bool LocalChangePipeline::is_suppressed(std::string_view relative_path) {
    return suppression_.is_path_suppressed(relative_path);
}

void LocalChangePipeline::notify_files_changed() {
    // Inside a batch only a flag is set, so that many events lead to one notice, sent by
    // finish_batch after the commit. request_sync works the same way.
    if (batch_) {
        batch_->files_changed = true;
        return;
    }
    if (!parts_.events) return;
    if (EventSink* sink = parts_.events()) sink->emit("files_changed", nullptr);
}

void LocalChangePipeline::request_sync() {
    if (batch_) {
        batch_->sync_requested = true;
        return;
    }
    if (parts_.request_sync) parts_.request_sync();
}

SteadyTime LocalChangePipeline::steady_now() const {
    // Hold times are measured on the steady clock, so that setting the system time neither cuts
    // short nor stretches the rename window. The system time in now() is needed for comparison
    // with the stored last_synced_at.
    return parts_.clock ? parts_.clock->steady_now() : std::chrono::steady_clock::now();
}

SystemTime LocalChangePipeline::now() const {
    return parts_.clock ? parts_.clock->now() : std::chrono::system_clock::now();
}

void run_local_change_task(LocalChangeParts parts, Receiver<LocalChangeEvent> receiver) {
    // Runs on the calling thread and returns once the channel is closed and the held removals are
    // processed.
    LocalChangePipeline(std::move(parts)).run(std::move(receiver));
}

}  // namespace quorvy
