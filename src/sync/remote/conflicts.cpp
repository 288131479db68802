/*
 * Finds files changed both locally and on the server since their last sync, and carries each one
 * to a resolution. With a fixed setting, detect_conflicts builds the resolution and applies it at
 * once; otherwise it marks the row "conflict", lists the entry in the ConflictBook and emits an
 * event. resolve_conflict later takes that entry out and runs the same apply step with the user's
 * choice. The row's sync_status records the outcome as "modified", "synced" or "conflict". The
 * book's mutex is held only inside its own methods, so database, drive and fetch work runs without
 * it.
 */
#include "sync/remote/conflicts.h"

#include <fmt/format.h>

#include <ctime>
#include <system_error>

#include "database/connection.h"
#include "utils/drive_path.h"
#include "utils/event_sink.h"
#include "utils/logger.h"
#include "utils/time_format.h"

namespace quorvy {
namespace {

constexpr auto log = target_logger<"quorvy_desktop_lib::sync::sync_engine">;

// Wraps the text in quotes and puts a backslash before each inner quote or backslash, so a"b
// becomes "a\"b".
std::string escaped(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// Uses local time, not UTC. localtime_r fills the caller's own struct, so concurrent calls do not
// share a buffer. The result is eight digits, an underscore and six digits, 15 characters that fit
// easily in the 32 bytes.
std::string local_stamp(SystemTime now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
    return text;
}

// Both sides must be strictly later than the last sync. With a last sync at 10:00, a local edit at
// 10:05 and a server change at 10:03 conflict, but a server time of exactly 10:00 does not. A row
// that was never synced or has no local time cannot conflict, while one already marked "conflict"
// can be found again.
bool is_conflict(const SyncState& row, const RemoteFile& file) {
    if (row.sync_status == "synced" || !row.last_synced_at || !row.local_updated_at) return false;
    // Compared as texts, byte by byte, as the times are stored.
    return *row.local_updated_at > *row.last_synced_at && file.updated_at > *row.last_synced_at;
}

// Copies the local file to `copy`, never over anything that stands there; a partial copy is
// removed.
Result<void, std::string> write_conflict_copy(const std::filesystem::path& local,
                                              const std::filesystem::path& copy) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Checks the link itself, so even a dangling symlink at the target blocks the copy.
    if (fs::exists(fs::symlink_status(copy, ec))) {
        return make_unexpected(std::make_error_code(std::errc::file_exists).message());
    }
    // With copy_options::none an existing target is an error, so a file that appears after the
    // check above is not overwritten either.
    if (fs::copy_file(local, copy, fs::copy_options::none, ec) && !ec) return {};
    // The text is taken before the removal, which reuses ec.
    const std::string text = ec ? ec.message() : std::string("not copied");
    // Created by this copy (anything standing there was refused above).
    if (ec != std::errc::file_exists) fs::remove(copy, ec);
    return make_unexpected(text);
}

}  // namespace

// Keys keep the order in which they are inserted. Unset optionals are written as null, so each key
// is present in the payload.
nlohmann::ordered_json pending_conflict_json(const PendingConflict& c) {
    nlohmann::ordered_json j;
    j["file_id"] = c.file_id;
    j["file_name"] = c.file_name;
    j["local_path"] = c.local_path;
    j["local_modified_at"] = c.local_modified_at;
    j["local_size"] = c.local_size ? nlohmann::ordered_json(*c.local_size) : nullptr;
    j["remote_modified_at"] = c.remote_modified_at;
    j["remote_size"] = c.remote_size ? nlohmann::ordered_json(*c.remote_size) : nullptr;
    j["remote_modified_by"] =
        c.remote_modified_by ? nlohmann::ordered_json(*c.remote_modified_by) : nullptr;
    return j;
}

// No value means the user is to be asked. Any unknown text falls back to KeepBoth, the choice that
// copies the local file before replacing it.
std::optional<ResolutionKind> resolution_kind_from_setting(std::string_view text) {
    if (text == "ask") return std::nullopt;
    if (text == "keep_local") return ResolutionKind::UploadLocal;
    if (text == "keep_remote") return ResolutionKind::DownloadRemote;
    return ResolutionKind::KeepBoth;
}

// Here no value means the text is invalid, unlike in the setting's parser. So "ask" is refused,
// while "skip" is accepted only here.
std::optional<ResolutionKind> resolution_kind_from_command(std::string_view text) {
    if (text == "keep_local") return ResolutionKind::UploadLocal;
    if (text == "keep_remote") return ResolutionKind::DownloadRemote;
    if (text == "keep_both") return ResolutionKind::KeepBoth;
    if (text == "skip") return ResolutionKind::Skip;
    return std::nullopt;
}

// Doubled braces are fmt's escape for single ones: a skip of file a1 prints as Skip { file_id:
// "a1" }. The return after the switch serves a value outside the enumerators.
std::string debug_text(const ConflictResolution& r) {
    switch (r.kind) {
        case ResolutionKind::UploadLocal:
            return fmt::format("UploadLocal {{ file_id: {}, local_path: {} }}", escaped(r.file_id),
                               escaped(r.local_path));
        case ResolutionKind::DownloadRemote:
            return fmt::format("DownloadRemote {{ file_id: {}, local_path: {} }}",
                               escaped(r.file_id), escaped(r.local_path));
        case ResolutionKind::KeepBoth:
            return fmt::format("KeepBoth {{ file_id: {}, local_path: {}, conflict_copy_name: {} }}",
                               escaped(r.file_id), escaped(r.local_path),
                               escaped(r.conflict_copy_name));
        case ResolutionKind::Skip:
            return fmt::format("Skip {{ file_id: {} }}", escaped(r.file_id));
    }
    return {};
}

// The stamp goes before the last dot only, so with stamp S, a.tar.gz becomes "a.tar (conflict
// S).gz" and README becomes "README (conflict S)", before sanitizing. The stamp counts whole
// seconds, so two copies of one name within a second get the same name, and write_conflict_copy
// refuses the second.
std::string conflict_copy_name(std::string_view file_name, SystemTime now,
                               const ConflictDriveOps& drive) {
    const std::string stamp = local_stamp(now);
    const auto dot = file_name.rfind('.');
    const std::string name = dot == std::string_view::npos
                                 ? fmt::format("{} (conflict {})", file_name, stamp)
                                 : fmt::format("{} (conflict {}){}", file_name.substr(0, dot),
                                               stamp, file_name.substr(dot));
    return drive.sanitize_path_component(name);
}

ConflictResolution resolution_for_conflict(const PendingConflict& conflict, ResolutionKind kind,
                                           SystemTime now, const ConflictDriveOps& drive) {
    ConflictResolution r{kind, conflict.file_id, {}, {}};
    // Skip leaves the path empty because it touches no file.
    if (kind != ResolutionKind::Skip) r.local_path = conflict.local_path;
    if (kind == ResolutionKind::KeepBoth) {
        r.conflict_copy_name = conflict_copy_name(conflict.file_name, now, drive);
    }
    return r;
}

// Entries of the same file are not merged; the two lookups by id return the one that comes first
// in the list.
void ConflictBook::append(std::vector<Entry> entries) {
    std::lock_guard lock(mutex_);
    for (auto& entry : entries) entries_.push_back(std::move(entry));
}

// Hands out copies, so the caller can use them without the lock while the book changes.
std::vector<PendingConflict> ConflictBook::list() const {
    std::lock_guard lock(mutex_);
    std::vector<PendingConflict> out;
    out.reserve(entries_.size());
    for (const auto& entry : entries_) out.push_back(entry.conflict);
    return out;
}

std::optional<ConflictBook::Entry> ConflictBook::find_first(std::string_view file_id) const {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
        if (entry.conflict.file_id == file_id) return entry;
    }
    return std::nullopt;
}

// Lookup and removal happen under one lock, so two callers cannot both receive the same entry.
std::optional<ConflictBook::Entry> ConflictBook::take_first(std::string_view file_id) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->conflict.file_id == file_id) {
            Entry entry = std::move(*it);
            entries_.erase(it);
            return entry;
        }
    }
    return std::nullopt;
}

void ConflictBook::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

ConflictHandler::ConflictHandler(Database& db, ConflictBook& book, ConflictDriveOps& drive,
                                 const Clock& clock, std::function<EventSink*()> events)
    : db_(db), book_(book), drive_(drive), clock_(clock), events_(std::move(events)) {}

// The count covers only conflicts settled automatically, not those left to the user. A failed row
// read ends the pass with an error: resolutions already applied stand, while conflicts gathered
// for the user so far are neither marked nor listed.
Result<std::uint32_t, SyncError> ConflictHandler::detect_conflicts(
    const std::vector<RemoteFile>& files, const std::filesystem::path& drive_root) {
    auto setting = db_.get_setting("conflict_resolution");
    // An unreadable or unset setting acts like "ask".
    const std::optional<ResolutionKind> kind =
        setting && *setting ? resolution_kind_from_setting(**setting) : std::nullopt;

    std::vector<ConflictBook::Entry> asked;
    std::uint32_t settled = 0;
    for (const RemoteFile& file : files) {
        if (file.is_deleted.value_or(false)) continue;
        auto row = db_.get_sync_state(file.id);
        if (!row) return make_unexpected(SyncError::database(row.error().to_string()));
        if (!*row || !is_conflict(**row, file)) continue;
        // Reading the local time without a check relies on is_conflict, which rejects rows that
        // have none. A row without a path gives an empty one, which later skips all file work.
        PendingConflict conflict{file.id,
                                 file.name,
                                 (*row)->local_path.value_or(""),
                                 *(*row)->local_updated_at,
                                 (*row)->size,
                                 file.updated_at,
                                 file.size,
                                 std::nullopt};
        // The server's record is stored with the conflict, so resolve_conflict can work from it
        // later.
        if (!kind) {
            asked.push_back({std::move(conflict), file});
            continue;
        }
        const auto resolution = resolution_for_conflict(conflict, *kind, clock_.now(), drive_);
        log()->info("Conflict auto-resolved for {}: {}", file.name, debug_text(resolution));
        // A resolution that failed leaves the row "conflict": the next cycle tries it again.
        if (apply_conflict_resolution(resolution, file, drive_root)) ++settled;
    }
    if (asked.empty()) return settled;

    log()->info("{} conflicts pending user resolution", asked.size());
    // While the user decides, the row is "conflict": the cycle does not push it and the queue
    // holds its changes back.
    for (const auto& entry : asked) {
        (void)db_.update_sync_status(entry.conflict.file_id, "conflict");
    }
    // Payloads are built before the entries are moved into the book, and sent only after that, so
    // a listener that reacts to the event finds its conflict already listed.
    std::vector<nlohmann::ordered_json> payloads;
    for (const auto& entry : asked) payloads.push_back(pending_conflict_json(entry.conflict));
    book_.append(std::move(asked));
    // The sink is asked for anew on each pass; both the callback and the sink it returns may be
    // null.
    if (EventSink* sink = events_ ? events_() : nullptr) {
        for (const auto& payload : payloads) {
            try {
                // The trip through text turns the ordered JSON into the plain json type. It sits
                // inside the try because dump can throw as well, for instance on invalid UTF-8.
                sink->emit("sync_conflict", nlohmann::json::parse(payload.dump()));
            } catch (...) {
                // The page may be gone; the entry stays listed.
            }
        }
    }
    return settled;
}

// The order protects the local edit: KeepBoth writes its copy first, and only when that succeeds
// is the original replaced. UploadLocal and Skip merely set the row's status, while DownloadRemote
// and KeepBoth share the replacement and row update at the end.
Result<void, std::string> ConflictHandler::apply_conflict_resolution(
    const ConflictResolution& resolution, const RemoteFile& remote,
    const std::filesystem::path& drive_root) {
    if (resolution.kind == ResolutionKind::KeepBoth && !resolution.local_path.empty()) {
        const auto local = to_native_path(drive_root, resolution.local_path);
        std::error_code ec;
        // When the local file is gone there is nothing to preserve, and KeepBoth goes on exactly
        // like DownloadRemote.
        if (std::filesystem::exists(std::filesystem::symlink_status(local, ec))) {
            const auto copy = local.parent_path() / resolution.conflict_copy_name;
            // No echo suppression: the watcher queues the copy like any new file of the user's.
            if (auto copied = write_conflict_copy(local, copy); !copied) {
                // The local edit is the only copy of the user's work: it stays, and so does
                // the conflict.
                const std::string text = fmt::format("Failed to create conflict copy {}: {}",
                                                     resolution.conflict_copy_name, copied.error());
                log()->error("{}", text);
                (void)db_.update_sync_status(resolution.file_id, "conflict");
                return make_unexpected(text);
            }
            log()->info("Created conflict copy: {}", copy.string());
        }
    }
    switch (resolution.kind) {
        // No transfer happens in this call; only the status changes.
        case ResolutionKind::UploadLocal:
            (void)db_.update_sync_status(resolution.file_id, "modified");
            return {};
        case ResolutionKind::Skip:
            (void)db_.update_sync_status(resolution.file_id, "conflict");
            return {};
        case ResolutionKind::DownloadRemote:
        case ResolutionKind::KeepBoth:
            break;
    }
    // Without a local path there is nothing on the drive to replace, so this step counts as done
    // and only the database is updated.
    auto replaced = resolution.local_path.empty() ? Result<void, std::string>{}
                                                  : drive_.replace_with_remote_version(
                                                        drive_root, resolution.local_path, remote);
    // On failure the queued updates and the row's times are kept; they are dropped or rewritten
    // only once the replacement has succeeded.
    if (!replaced) {
        log()->warn("Failed to replace {} with the server's version: {}", resolution.local_path,
                    replaced.error());
        (void)db_.update_sync_status(resolution.file_id, "conflict");
        return make_unexpected(fmt::format("Failed to replace {} with the server's version: {}",
                                           resolution.local_path, replaced.error()));
    }
    (void)db_.drop_pending_updates(resolution.file_id);
    // The present time is stored rather than the server's, so local edits stamped earlier no
    // longer count as newer in is_conflict.
    const std::string now = format_cursor_time(clock_.now());
    (void)db_.update_sync_state(resolution.file_id, [&](SyncState& row) {
        row.sync_status = "synced";
        row.is_downloaded = false;
        row.size = remote.size;
        row.remote_updated_at = remote.updated_at;
        row.last_synced_at = now;
    });
    return {};
}

// The entry is looked up first and taken out only after the fetch. A failed fetch therefore leaves
// the conflict listed, and the book is not locked during the request.
Result<void, std::string> ConflictHandler::resolve_conflict(std::string_view file_id,
                                                            std::string_view resolution,
                                                            const std::filesystem::path& drive_root,
                                                            const CurrentRecord& current) {
    const auto kind = resolution_kind_from_command(resolution);
    if (!kind) return make_unexpected(fmt::format("Invalid resolution: {}", resolution));
    const auto not_listed = [&] {
        return make_unexpected(
            SyncError::conflict(fmt::format("No pending conflict for file {}", file_id))
                .to_string());
    };
    auto listed = book_.find_first(file_id);
    if (!listed) return not_listed();

    RemoteFile remote = listed->remote;
    const bool takes_remote =
        *kind == ResolutionKind::DownloadRemote || *kind == ResolutionKind::KeepBoth;
    // Only the choices that bring in the server's version need a fresh record. Without a callback,
    // the record stored at detection is used.
    if (takes_remote && current) {
        auto fetched = current(listed->remote);
        if (!fetched) {
            return make_unexpected(fmt::format("Failed to fetch the server's version of {}: {}",
                                               listed->conflict.file_name, fetched.error()));
        }
        // With no server version left to bring in, the entry is dropped; the local file and its
        // row are not touched here.
        if (!*fetched || (*fetched)->is_deleted.value_or(false)) {
            (void)book_.take_first(file_id);
            return make_unexpected(
                SyncError::conflict(fmt::format("File {} no longer exists on the server", file_id))
                    .to_string());
        }
        remote = std::move(**fetched);
    }

    // Another caller may have resolved the conflict during the fetch, so the entry is claimed
    // again and may be missing by now.
    auto entry = book_.take_first(file_id);
    if (!entry) return not_listed();
    const auto chosen = resolution_for_conflict(entry->conflict, *kind, clock_.now(), drive_);
    // A successful skip also ends with the entry out of the book, though its row stays "conflict".
    auto applied = apply_conflict_resolution(chosen, remote, drive_root);
    if (!applied) {
        // Still the user's to decide, once the cause is fixed.
        std::vector<ConflictBook::Entry> back;
        // The entry returns at the end of the list, so its position may change.
        back.push_back(std::move(*entry));
        book_.append(std::move(back));
        return applied;
    }
    return {};
}

}  // namespace quorvy
