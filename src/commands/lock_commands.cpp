/*
 * Takes, releases and lists the service's locks on files, and opens a file for editing under such
 * a lock. Before lock_file and open_file ask the service, they announce the open to the shared
 * FileLocks and get a token; afterwards they end the announcement with start_renewal or
 * cancel_open under the same token. open_file goes on to make the contents reachable at the file's
 * path, has the desktop open it and sets a monitor on it; a failure on the way gives the lock
 * back. The status commands pass the service's answer on as JSON.
 */
#include "commands/lock_commands.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "app/desktop.h"
#include "commands/file_commands.h"
#include "database/app_settings.h"
#include "database/connection.h"
#include "services/api_client.h"
#include "services/api_endpoints.h"
#include "sync/drive/cloud_filter.h"
#include "sync/drive/sidecar.h"
#include "sync/engine/sync_control.h"
#include "sync/locks/file_locks.h"
#include "utils/logger.h"

namespace quorvy::commands {
namespace {

using nlohmann::ordered_json;

constexpr auto lock_log = target_logger<"quorvy_desktop_lib::commands::lock_commands">;

constexpr auto file_log = target_logger<"quorvy_desktop_lib::commands::file_commands">;

sync::FileLocks& locks_of(const AppState& state) {
    if (!state.file_locks) throw std::logic_error("the application state has no file locks");
    return *state.file_locks;
}

ordered_json text_or_null(const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

CommandResult lock_file(AppState& state, const std::string& file_id) {
    lock_log()->info("Locking file: {}", file_id);
    auto& locks = locks_of(state);
    // Every way out after this must end the open with the token it returns: start_renewal when the
    // service gave the lock, cancel_open when it did not.
    const auto open = locks.begin_open(file_id);
    auto lock = api::acquire_lock(*state.api_client, file_id);
    if (!lock) {
        locks.cancel_open(file_id, open);
        return make_unexpected("Failed to lock file: " + lock.error().to_string());
    }
    // Kept under the asked id, so that unlock_file and the monitor find the same entry.
    locks.start_renewal(file_id, lock->client_id, open);
    lock_log()->info("File {} locked with clientId {}", lock->file_id, lock->client_id);
    return lock_status_json(*lock);
}

Result<void, std::string> unlock_file(AppState& state, const std::string& file_id) {
    lock_log()->info("Unlocking file: {}", file_id);
    // The entry is stopped before the service is asked, and a failed release does not start it
    // again.
    locks_of(state).stop(file_id);
    auto released = api::release_lock_request(*state.api_client, file_id);
    if (!released) return make_unexpected("Failed to unlock file: " + released.error().to_string());
    lock_log()->info("File {} unlocked", file_id);
    return {};
}

// Where the file is in the drive: the drive folder joined with the row's drive-relative path.
std::filesystem::path full_path(const std::string& drive_root, std::string relative) {
    std::replace(relative.begin(), relative.end(), '\\', '/');
    // Appending a path that has a root would replace the drive folder, so relative_path() strips
    // it. With the folder /drive, \Docs\a.txt becomes /Docs/a.txt, then Docs/a.txt, and the result
    // is /drive/Docs/a.txt.
    return std::filesystem::path(drive_root) / std::filesystem::path(relative).relative_path();
}

// Makes the file's contents reachable at `path`. In a connected sync root a placeholder is
// enough (its contents arrive when the program reads them); otherwise a missing file or a stub
// is downloaded first, and an ordinary file is used as it stands.
Result<void, std::string> make_present(AppState& state, const SyncState& row,
                                       const std::string& drive_root,
                                       const std::filesystem::path& path) {
    // A row without a size gets no placeholder (one of a guessed size never reads): its stub is
    // downloaded below, as for stub files anywhere in the drive.
    if (state.cloud_filter && state.cloud_filter->is_connected() && row.size && *row.size >= 0) {
        auto placed =
            state.cloud_filter->ensure_placeholder(drive_root, *row.local_path, *row.size, row.id);
        if (!placed)
            file_log()->warn("Failed to ensure placeholder for {}: {}", row.id, placed.error());
        return {};
    }
    std::error_code ec;
    // With the error_code, a lookup that fails also answers false, so such a file counts as
    // missing and is downloaded.
    const bool missing = !std::filesystem::exists(path, ec);
    if (!missing && !is_stub_file(path)) return {};
    // A row that still says downloaded would make the download a no-op and leave nothing to
    // open.
    if (row.is_downloaded) {
        auto reset = state.db->update_sync_state(
            row.id, [](SyncState& stored) { stored.is_downloaded = false; });
        if (!reset) return make_unexpected(reset.error().to_string());
    }
    // download_to_drive reads the row again by its id, so it sees the flag cleared above and does
    // fetch the contents.
    return download_to_drive(state, row.id, drive_root);
}

CommandResult open_file(AppState& state, const std::string& file_id) {
    file_log()->info("Opening file: {}", file_id);
    auto row = state.db->get_sync_state(file_id);
    if (!row) return make_unexpected(row.error().to_string());
    if (!*row) return make_unexpected(std::string("File not found in sync state"));

    auto& locks = locks_of(state);
    const auto open = locks.begin_open(file_id);
    // Stays null when the file opens without a lock, which the page sees as a null lock in the
    // answer.
    ordered_json lock_json = nullptr;
    auto lock = api::acquire_lock(*state.api_client, file_id);
    if (lock) {
        locks.start_renewal(file_id, lock->client_id, open);
        file_log()->info("File {} locked with clientId {}", lock->file_id, lock->client_id);
        lock_json = lock_status_json(*lock);
    } else {
        locks.cancel_open(file_id, open);
        const auto text = lock.error().to_string();
        // Only a conflict, known by its text, stops the open, because someone else holds the file.
        // After any other lock failure, such as a lost connection, the open goes on, but without
        // lock, renewal or monitor.
        if (text.find("409") != std::string::npos || text.find("Conflict") != std::string::npos) {
            return make_unexpected("File is being edited by another user: " + text);
        }
        file_log()->warn("Could not acquire lock for {}: {}", file_id, text);
    }
    // A lock taken here is given back when a later step fails.
    auto fail = [&](std::string text) -> CommandResult {
        // After a refused lock the open has already been ended by cancel_open, so there is nothing
        // to give back.
        if (lock) locks.abandon_open(file_id, open);
        return make_unexpected(std::move(text));
    };

    auto drive_root = get_drive_folder(*state.db);
    if (!drive_root) return fail(std::move(drive_root.error()));
    if (!(*row)->local_path) return fail("File has no local path");
    const auto path = full_path(*drive_root, *(*row)->local_path);

    if (auto present = make_present(state, **row, *drive_root, path); !present) {
        return fail(std::move(present.error()));
    }

    Desktop* desktop = state.desktop.load();
    if (desktop == nullptr) return fail("Failed to open file: The program is shutting down");
    if (auto opened = desktop->opener().open_file(path.string()); !opened) {
        return fail("Failed to open file: " + opened.error());
    }

    // Watching starts only once the opener has accepted the file, so no later step calls fail and
    // has to give the lock back.
    if (lock) {
        sync::MonitorHooks hooks;
        // Held weakly, so a running monitor does not keep the sync control alive; once that is
        // gone, the request does nothing.
        std::weak_ptr<SyncControl> sync = state.sync;
        hooks.request_sync = [sync] {
            if (auto control = sync.lock()) (void)control->request_sync();
        };
        // A plain pointer: the application state must outlive the monitor. The desktop is loaded
        // anew for each event, and with none the event is dropped.
        AppState* events_of = &state;
        hooks.emit = [events_of](nlohmann::json payload) {
            if (Desktop* now = events_of->desktop.load()) {
                now->events().emit("lock_auto_released", std::move(payload));
            }
        };
        locks.start_monitor(file_id, path, open, std::move(hooks));
    }
    return open_file_result_json(std::move(lock_json));
}

}  // namespace

ResultJson lock_status_json(const AcquireLockData& lock) {
    return ordered_json{{"file_id", lock.file_id},     {"is_locked", true},
                        {"locked_by", lock.locked_by}, {"locked_by_name", lock.locked_by_name},
                        {"locked_at", lock.locked_at}, {"expires_at", lock.expires_at},
                        {"client_id", lock.client_id}};
}

ResultJson lock_status_json(const LockStatusData& lock, const std::string& asked) {
    // The service may leave out the file id; the id that was asked for then fills the field.
    return ordered_json{{"file_id", lock.file_id.value_or(asked)},
                        {"is_locked", lock.is_locked},
                        {"locked_by", text_or_null(lock.locked_by)},
                        {"locked_by_name", text_or_null(lock.locked_by_name)},
                        {"locked_at", text_or_null(lock.locked_at)},
                        {"expires_at", text_or_null(lock.expires_at)},
                        {"client_id", text_or_null(lock.client_id)}};
}

ResultJson open_file_result_json(ResultJson lock) {
    // A list holding one pair of a string and a value becomes an object: a null lock gives
    // {"lock": null}.
    return ResultJson{{"lock", std::move(lock)}};
}

void register_lock_commands(CommandRegistry& registry) {
    registry.add("lock_file", {arg<std::string>("fileId")}, [](const CommandContext& context) {
        return lock_file(context.state(), context.args().get<std::string>("fileId"));
    });
    registry.add("unlock_file", {arg<std::string>("fileId")}, [](const CommandContext& context) {
        return unlock_file(context.state(), context.args().get<std::string>("fileId"));
    });
    registry.add(
        "get_lock_status", {arg<std::string>("fileId")},
        [](const CommandContext& context) -> CommandResult {
            const auto& file_id = context.args().get<std::string>("fileId");
            auto status = api::get_lock_status(*context.state().api_client, file_id);
            if (!status) {
                return make_unexpected("Failed to get lock status: " + status.error().to_string());
            }
            return lock_status_json(*status, file_id);
        });
    registry.add("get_all_locks", {}, [](const CommandContext& context) -> CommandResult {
        auto locks = api::get_all_locks(*context.state().api_client);
        if (!locks) return make_unexpected("Failed to list locks: " + locks.error().to_string());
        // Started as an array, so that without locks the answer is [] and not null.
        ordered_json list = ordered_json::array();
        for (const auto& lock : *locks) list.push_back(lock_status_json(lock));
        return list;
    });
    registry.add(
        "get_file_names", {arg<std::vector<std::string>>("fileIds")},
        [](const CommandContext& context) -> CommandResult {
            ordered_json names = ordered_json::object();
            for (const auto& id : context.args().get<std::vector<std::string>>("fileIds")) {
                auto row = context.state().db->get_sync_state(id);
                // An id whose row is missing or cannot be read is left out, without failing the
                // rest: for ids a and b, with a row only for a, the answer holds just a's name
                // under a.
                if (row && *row) names[id] = (*row)->name;
            }
            return names;
        },
        Work::quick);
    registry.add("open_file", {arg<std::string>("fileId")}, [](const CommandContext& context) {
        return open_file(context.state(), context.args().get<std::string>("fileId"));
    });
}

}  // namespace quorvy::commands
