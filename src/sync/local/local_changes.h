#pragma once
// The local-change pipeline: turns the drive watcher's events into change_queue rows (origin
// "local") that the offline-queue processor later sends to the server. One task reads the
// watcher's channel, takes what it holds at once and handles those events in one database
// transaction (a burst of thousands of files would otherwise cost a commit and a few lookups
// per event, and the watcher would fall behind). Per event and in this order it: drops echoes
// of the program's own writes (the watcher has dropped those it read as such already); pairs a
// removal with a creation in the same folder into one rename (removals are held back for a
// short while for that); repairs the protected folders (Contacts, Companies and the contact
// and company folders directly inside them) locally instead of changing them on the server;
// and otherwise queues a folder creation, an upload, an update or a deletion.
//
// Linux names are case-sensitive: a row is the same item as a local path only when its stored
// path matches exactly.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "database/connection.h"
#include "database/models.h"
#include "sync/local/echo_registry.h"
#include "sync/local/watcher.h"
#include "sync/tree/folder_structure_context.h"
#include "utils/channel.h"
#include "utils/clock.h"

namespace quorvy {

class EventSink;

struct LocalChangeTimings {
    // The longest wait for an event; after a wait this long without one, old removals flush.
    std::chrono::milliseconds receive_wait{500};
    // A removal pairs with a creation younger than this, and is queued as a deletion once older.
    std::chrono::milliseconds rename_window{std::chrono::seconds(2)};
    // A change of a known file this many whole seconds after its last_synced_at (or less) is the
    // tail of the program's own write.
    std::chrono::seconds own_write_tail{4};
};

struct LocalChangeParts {
    std::shared_ptr<Database> db;
    // The drive's file facades for the protected-folder repairs, which read the drive root from
    // the setting drive_folder_path.
    FolderStructure drive;
    // The registry the program's own writes are recorded in (owned by the application state);
    // required.
    EchoSuppressionRegistry* suppression = nullptr;
    // Asks the scheduler for a sync (coalesced there).
    std::function<void()> request_sync;
    // The page's event sink, or null while there is none; may be empty.
    std::function<EventSink*()> events;
    // Takes the protected folders whose deletion the sync root's guard refused; may be empty.
    std::function<std::vector<std::string>()> take_vetoed_folder_deletes;
    // Once after the watcher lost events (a queue overflow): what counted as suppressed when it
    // noticed; the drive is then walked for what it missed. May be empty.
    std::function<std::optional<SuppressionSnapshot>()> take_rescan_request;
    // "Now" for last_synced_at and the steady time of held-back removals; null: the system
    // clock.
    std::shared_ptr<const Clock> clock;
    LocalChangeTimings timings;
};

// The owners of a new item: the contact and the company, each optional.
using OwnerIds = OwnerPair;

class LocalChangePipeline {
  public:
    explicit LocalChangePipeline(LocalChangeParts parts);

    // The task body: handles events until the channel is closed and drained. Removals still held
    // back then are queued as deletions: no rename can pair with them any more.
    void run(Receiver<LocalChangeEvent> receiver);

    // The steps of one pass, callable one at a time:
    // restores the folders whose deletion the guard refused;
    void drain_vetoed_folder_deletes();
    // handles the events in order as one batch: one transaction, and one sync request and one
    // files_changed after it when something was queued;
    void handle_events(std::vector<LocalChangeEvent> events);
    // handles one event;
    void handle_event(LocalChangeEvent event);
    // queues the held-back removals older than the rename window (all of them with `all`);
    void flush_removals(bool all = false);
    // after lost events: handles every item below the drive root (parts.drive.drive_root) that
    // no row knows as a creation. Known items are left alone, and nothing is deleted: a missed
    // change of a known file waits for its next change, a missed deletion for the user. Items
    // that `suppressed` covers (the program's own writes when the events were lost) are
    // skipped like the ones suppressed now.
    void rescan_drive(const SuppressionSnapshot& suppressed = {});

    // Decides and queues for one event; true when at least one row was written.
    bool process_local_change(const LocalChangeEvent& event);
    // Queues deletions of every known item below the folder, deepest first and files before
    // folders at equal depth; true when at least one row was written.
    bool queue_subtree_delete(std::string_view relative_path);
    OwnerIds resolve_owner_folder(std::string_view relative_path);

    // How many removals are held back (for tests).
    std::size_t held_removals() const;

  private:
    struct PendingRemoval {
        SyncState row;
        SteadyTime removed_at;
        LocalChangeEvent event;
    };

    // A batch: its write transaction, opened by the first database call and given back before
    // anything is repaired in the drive (a write there may wait for a callback that needs the
    // database), and what it looked up. While the transaction's lock is held no one else
    // writes, so the lookups stay true until the task's own writes, which drop them.
    struct Batch {
        // Declared, so that the type counts as default-constructible inside this class already.
        Batch() {}
        std::optional<Database::WriteBatch> writes;
        std::unordered_map<std::string, std::optional<SyncState>> rows;    // by exact path
        std::unordered_map<std::string, std::optional<OwnerPair>> owners;  // find_path_owner
        std::unordered_map<std::string, bool> pending_uploads;             // by absolute path
        bool sync_requested = false;
        bool files_changed = false;
    };

    // False when a batch runs already (the caller's work joins it).
    bool begin_batch();
    // Commits, then requests the sync and emits files_changed that the batch held back.
    void finish_batch();
    // Commits and gives the database back; lookups are made again afterwards.
    void release_database();
    // The database, inside a batch with its transaction open.
    Database& db();
    bool caching() const { return batch_ && batch_->writes; }
    void forget_lookups();
    void mark_modified(const std::string& id);
    bool has_pending_upload(const std::string& path);
    std::optional<OwnerPair> path_owner(const std::string& path);

    bool try_pair_rename(const LocalChangeEvent& created);
    // Drops the held-back removals whose row lies at `relative_path` or below it.
    void drop_held_removals(const std::function<bool(const std::string&)>& covered);
    // The row at exactly this path; a failed lookup is an error.
    DbResult<std::optional<SyncState>> row_at(std::string_view relative_path);
    // The row, or none also when the lookup failed.
    std::optional<SyncState> row_or_none(std::string_view relative_path);
    bool queue_deletion(const LocalChangeEvent& event);
    bool queue_file_change(const LocalChangeEvent& event);
    bool queue_new_folder(const LocalChangeEvent& event);
    // Whether the entry of a creation or change is one the drive never reads (a link, a named
    // pipe, a socket, a device); the first time, it is named in the log and as a failed
    // activity row ("<name> is a symbolic link: links are not synced").
    bool skip_unreadable_entry(const LocalChangeEvent& event);
    bool is_suppressed(std::string_view relative_path);
    void notify_files_changed();
    void request_sync();
    SteadyTime steady_now() const;
    SystemTime now() const;

    LocalChangeParts parts_;
    EchoSuppressionRegistry& suppression_;
    // Removals held back for the rename pairing, by the parent of their relative path; a key
    // never maps to an empty list.
    std::map<std::string, std::vector<PendingRemoval>> pending_removals_;
    std::optional<Batch> batch_;
    // The absolute paths of unreadable entries named already; a removal forgets its path.
    std::unordered_set<std::string> reported_unreadable_;
};

// run_local_change_task: the task body over a fresh pipeline.
void run_local_change_task(LocalChangeParts parts, Receiver<LocalChangeEvent> receiver);

}  // namespace quorvy
