#pragma once
// Conflicts: files changed on this computer and on the server since their last sync. The pass
// runs in every sync cycle over the pulled files, before they are applied; the setting
// conflict_resolution settles each at once, or ("ask") the conflict waits in a pending list for
// the user, who answers through resolve_conflict.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/api_types.h"
#include "sync/sync_error.h"
#include "utils/clock.h"
#include "utils/result.h"

namespace quorvy {

class Database;
class EventSink;

struct PendingConflict {
    std::string file_id;
    std::string file_name;
    std::string local_path;
    std::string local_modified_at;
    std::optional<std::int64_t> local_size;
    std::string remote_modified_at;
    std::optional<std::int64_t> remote_size;
    std::optional<std::string> remote_modified_by;

    bool operator==(const PendingConflict&) const = default;
};

// The eight keys in their order (event payload and command result).
nlohmann::ordered_json pending_conflict_json(const PendingConflict& conflict);

enum class ResolutionKind { UploadLocal, DownloadRemote, KeepBoth, Skip };

// The setting: none means ask (exactly "ask"); "keep_local", "keep_remote"; anything else
// KeepBoth.
std::optional<ResolutionKind> resolution_kind_from_setting(std::string_view text);
// resolve_conflict's argument: "keep_local", "keep_remote", "keep_both", "skip"; none otherwise.
std::optional<ResolutionKind> resolution_kind_from_command(std::string_view text);

struct ConflictResolution {
    ResolutionKind kind = ResolutionKind::Skip;
    std::string file_id;
    std::string local_path;
    std::string conflict_copy_name;  // KeepBoth only
};

// `KeepBoth { file_id: "a", local_path: "b", conflict_copy_name: "c" }`, for the log.
std::string debug_text(const ConflictResolution& resolution);

// What the conflict code needs of the drive tree. The drive tree implements it.
class ConflictDriveOps {
  public:
    virtual ~ConflictDriveOps() = default;
    // `name` made usable as one file name in the drive.
    virtual std::string sanitize_path_component(std::string_view name) const = 0;
    // Replaces whatever lies at the drive-relative `local_path` with a fresh dehydrated
    // placeholder (or legacy stub) of the server's version `file`, with every own write
    // echo-suppressed, so that no local change is queued for it. The failure is a text.
    virtual Result<void, std::string> replace_with_remote_version(
        const std::filesystem::path& drive_root, const std::string& local_path,
        const RemoteFile& file) = 0;
};

// "{stem} (conflict 20250302_140305){.ext}" at local time `now`, split at the last dot,
// passed through `drive`'s sanitizer.
std::string conflict_copy_name(std::string_view file_name, SystemTime now,
                               const ConflictDriveOps& drive);

ConflictResolution resolution_for_conflict(const PendingConflict& conflict, ResolutionKind kind,
                                           SystemTime now, const ConflictDriveOps& drive);

// The conflicts that wait for the user, in memory only. Thread-safe; the lock is held only to
// append, copy or remove.
class ConflictBook {
  public:
    struct Entry {
        PendingConflict conflict;
        RemoteFile remote;  // the server's version, for a later keep_remote or keep_both
    };
    void append(std::vector<Entry> entries);
    std::vector<PendingConflict> list() const;
    // The first entry of `file_id`, left in place.
    std::optional<Entry> find_first(std::string_view file_id) const;
    // Removes and answers the first entry of `file_id`.
    std::optional<Entry> take_first(std::string_view file_id);
    // Drops every entry (sign-out).
    void clear();

  private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

class ConflictHandler {
  public:
    // `events` answers the page's event sink, or null while there is none (events are then
    // not sent; the entries stay listed).
    ConflictHandler(Database& db, ConflictBook& book, ConflictDriveOps& drive, const Clock& clock,
                    std::function<EventSink*()> events = {});

    // The conflict pass over the pulled files: answers how many the setting settled. A failed
    // read of a row ends it with Database (what was settled stays settled, nothing is listed).
    Result<std::uint32_t, SyncError> detect_conflicts(const std::vector<RemoteFile>& files,
                                                      const std::filesystem::path& drive_root);

    // Carries out a resolution: UploadLocal makes the row "modified" (the cycle uploads it);
    // DownloadRemote and KeepBoth (after copying the local file) replace it with the server's
    // version at once, drop its pending update and make the row "synced"; Skip makes it
    // "conflict". A conflict copy that cannot be written (never over an existing entry) or a
    // failed replacement leaves the local file as it is and the row "conflict", so its changes
    // stay held and the next cycle finds it again; the failure's text is answered.
    Result<void, std::string> apply_conflict_resolution(const ConflictResolution& resolution,
                                                        const RemoteFile& remote,
                                                        const std::filesystem::path& drive_root);

    // The server's record of a file as it is now, asked for with the record the conflict
    // captured: none when the server no longer has the file; the failure is a text.
    using CurrentRecord =
        std::function<Result<std::optional<RemoteFile>, std::string>(const RemoteFile& captured)>;

    // The command: "Invalid resolution: {}" or "Conflict: No pending conflict for file {}".
    // keep_remote and keep_both put the server's version in place as `current` answers it
    // (the file may have changed again since the conflict was found); without `current` the
    // captured record serves. When it cannot be fetched the conflict stays listed ("Failed to
    // fetch the server's version of {}: {}"); when the server no longer has the file the entry
    // goes and the next cycle applies the deletion ("Conflict: File {} no longer exists on the
    // server").
    // A resolution that fails otherwise answers its text and the conflict stays listed.
    Result<void, std::string> resolve_conflict(std::string_view file_id,
                                               std::string_view resolution,
                                               const std::filesystem::path& drive_root,
                                               const CurrentRecord& current = {});

  private:
    Database& db_;
    ConflictBook& book_;
    ConflictDriveOps& drive_;
    const Clock& clock_;
    std::function<EventSink*()> events_;
};

}  // namespace quorvy
