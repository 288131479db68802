#include "sync/engine/relocation.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "database/app_settings.h"
#include "database/connection.h"
#include "platform/file_attributes.h"
#include "platform/file_ops.h"
#include "sync/engine/sync_engine.h"
#include "sync/tree/move_tree.h"
#include "utils/event_sink.h"
#include "utils/logger.h"

namespace quorvy {
namespace {

namespace fs = std::filesystem;

constexpr auto log = target_logger<"quorvy_desktop_lib::commands::settings_commands">;

// Without the trailing separator that lexically_normal keeps for "a/b/".
fs::path normal_form(const fs::path& path) {
    auto normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) {
        normal = normal.parent_path();
    }
    return normal;
}

// Links in the part of the path that exists are resolved; the rest is taken as written.
fs::path resolved_form(const fs::path& path) {
    std::error_code ec;
    auto resolved = fs::weakly_canonical(path, ec);
    return normal_form(ec ? path : resolved);
}

bool exists_at(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// A target that does not exist, or is no folder (a file, say; creating the folder then fails),
// passes; one with any entry, a hidden file too, is not empty. Any other failure to list it
// is an answer of its own: an unreadable folder may hold anything.
Result<void, std::string> check_target_empty(FileOps& files, const std::string& path) {
    auto names = files.list_directory(path);
    if (!names) {
        const auto error = names.error();
        if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory)
            return {};
        return make_unexpected(
            fmt::format("Target folder cannot be read: {}: {}", path, error.message()));
    }
    if (!names->empty())
        return make_unexpected(fmt::format("Target folder is not empty: {}", path));
    return {};
}

}  // namespace

bool same_drive_folder(const fs::path& a, const fs::path& b) {
    std::error_code ec_a;
    std::error_code ec_b;
    const auto canonical_a = fs::canonical(a, ec_a);
    const auto canonical_b = fs::canonical(b, ec_b);
    if (!ec_a && !ec_b) return canonical_a == canonical_b;
    return normal_form(a) == normal_form(b);
}

bool is_inside_folder(const fs::path& outer, const fs::path& inner) {
    const auto outer_form = resolved_form(outer);
    const auto inner_form = resolved_form(inner);
    auto o = outer_form.begin();
    auto i = inner_form.begin();
    for (; o != outer_form.end(); ++o, ++i) {
        if (i == inner_form.end() || *o != *i) return false;
    }
    return i != inner_form.end();
}

DriveRelocation::DriveRelocation(DriveRelocationParts parts) : parts_(std::move(parts)) {}

void DriveRelocation::emit(const char* event, const std::string& payload) {
    if (!parts_.events) return;
    if (EventSink* sink = parts_.events()) sink->emit(event, nlohmann::json(payload));
}

Result<void, std::string> DriveRelocation::set_drive_folder(const std::string& path) {
    // The page starts no second move while one runs; another caller gets a clear refusal
    // instead of a move of a half-moved folder.
    bool idle = false;
    if (!moving_.compare_exchange_strong(idle, true))
        return make_unexpected(std::string(kMoveInProgress));
    struct Done {
        std::atomic<bool>& moving;
        ~Done() { moving.store(false); }
    } done{moving_};

    log()->info("Setting drive folder to: {}", path);
    auto old_folder = get_drive_folder(*parts_.db);
    if (!old_folder) return make_unexpected(std::move(old_folder.error()));
    if (!fs::path(path).is_absolute()) {
        return make_unexpected(fmt::format("Drive folder must be an absolute path: {}", path));
    }
    if (same_drive_folder(*old_folder, path)) return store_same_folder(path);
    // Moving a folder into itself would copy the drive into its own sub-folder without end.
    if (is_inside_folder(*old_folder, path)) {
        return make_unexpected(
            fmt::format("Target folder is inside the current drive folder: {}", path));
    }
    if (auto empty = check_target_empty(*parts_.files, path); !empty) return empty;
    return move(*old_folder, path);
}

Result<void, std::string> DriveRelocation::store_same_folder(const std::string& path) {
    if (!exists_at(path)) {
        if (auto made = parts_.files->create_directories(path); !made) {
            return make_unexpected(
                fmt::format("Failed to create directory: {}", made.error().message()));
        }
    }
    return parts_.db->save_setting("drive_folder_path", path);
}

Result<void, std::string> DriveRelocation::move(const std::string& old_folder,
                                                const std::string& path) {
    // Runs are turned away from here on, not only once the lock is held: a run that started
    // after the page heard of the move would hold it up for a whole further cycle.
    std::optional<MaintenanceLock::Announcement> asked;
    asked.emplace(parts_.engine->maintenance());
    emit("drive_move_started", path);
    log()->info("Waiting for in-flight sync before moving drive folder");
    std::unique_lock maintenance(parts_.engine->maintenance());

    DriveMovePorts& ports = *parts_.ports;
    FileOps& files = *parts_.files;
    ports.stop_watcher();
    // The on-demand drive goes down first: its backing files then move as they are, while a
    // copy through the mount would download every file that is not local.
    ports.stop_drive(old_folder);

    const bool target_existed = exists_at(path);
    bool entries_touched = false;
    // Whatever reached the target goes back, so that the drive stays whole where the setting,
    // the engine and the sync root still look for it.
    auto move_back = [&] {
        if (auto back = move_entries_back(files, path, old_folder); !back) {
            log()->error("Could not move the drive's entries back to {}: {}", old_folder,
                         back.error());
            return;
        }
        if (!target_existed) (void)files.remove_empty_directory(path);
    };
    auto fail = [&](std::string text) -> Result<void, std::string> {
        if (entries_touched) {
            move_back();
            if (auto rebuilt = ports.ensure_drive_structure(old_folder); !rebuilt) {
                log()->warn("Failed to re-initialize drive structure after move: {}",
                            rebuilt.error());
            }
        }
        ports.start_drive(old_folder);
        ports.start_watcher(old_folder);
        maintenance.unlock();
        asked.reset();
        log()->error("Drive folder move failed: {}", text);
        emit("drive_move_failed", text);
        return make_unexpected(std::move(text));
    };

    if (auto made = files.create_directories(path); !made) {
        return fail(fmt::format("Failed to create target directory: {}", made.error().message()));
    }
    std::error_code ec;
    if (fs::is_directory(old_folder, ec)) {
        entries_touched = true;
        reset_directory_attributes(*parts_.attributes, old_folder);
        if (auto moved = move_entries(files, old_folder, path); !moved) {
            return fail(fmt::format("Failed to move files: {}", moved.error()));
        }
        // Something that reappeared, or a folder in use, keeps the old folder; that is no error.
        (void)files.remove_empty_directory(old_folder);
    }

    auto stored = parts_.db->store_moved_drive_folder(path, old_folder, path);
    if (!stored) {
        return fail(
            fmt::format("Failed to save drive folder setting: {}", stored.error().to_string()));
    }
    if (*stored > 0) log()->info("Queued changes moved to the new drive folder: {}", *stored);

    parts_.engine->set_drive_root(path);
    ports.start_drive(path);
    ports.start_watcher(path);
    if (auto rebuilt = ports.ensure_drive_structure(path); !rebuilt) {
        log()->warn("Failed to re-initialize drive structure after move: {}", rebuilt.error());
    }
    maintenance.unlock();
    asked.reset();
    emit("drive_move_completed", path);
    return {};
}

}  // namespace quorvy
