/*
 * Reads and changes the application settings for the page and lets a change take effect in the
 * running program. An update is checked, stored, and then, for the sync interval and autostart,
 * passed on to the part concerned; other keys are only stored here. The command that sets the
 * drive folder goes through the relocation instead. The working functions take their parts as
 * arguments, and the registered lambdas fetch these from the application state.
 */
#include "commands/settings_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "app/desktop.h"
#include "app/open_folder.h"
#include "database/connection.h"
#include "sync/engine/relocation.h"
#include "sync/engine/sync_control.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace quorvy::commands {
namespace {

namespace fs = std::filesystem;

constexpr auto log = target_logger<"quorvy_desktop_lib::commands::settings_commands">;

// Enough of a refused key to recognise it; the nine keys are far shorter.
constexpr std::size_t kShownKeyBytes = 64;

bool is_settings_key(std::string_view key) {
    return std::find(kAppSettingsKeys.begin(), kAppSettingsKeys.end(), key) !=
           kAppSettingsKeys.end();
}

// A missing desktop throws instead of giving an error result. The pointer is loaded once, so the
// one checked is the one returned.
Desktop& desktop_of(const AppState& state) {
    Desktop* desktop = state.desktop.load();
    if (desktop == nullptr) throw std::logic_error("the application state has no desktop");
    return *desktop;
}

SyncControl& sync_of(const AppState& state) {
    if (!state.sync) throw std::logic_error("the application state has no sync control");
    return *state.sync;
}

}  // namespace

// The conflict resolution goes out as its text; the other fields are copied unchanged. The page
// reads these key names, so renaming a field of AppSettings must leave them alone.
ResultJson to_json(const AppSettings& s) {
    ResultJson out = ResultJson::object();
    out["drive_folder_path"] = s.drive_folder_path;
    out["sync_interval_seconds"] = s.sync_interval_seconds;
    out["max_cache_size_mb"] = s.max_cache_size_mb;
    out["auto_start"] = s.auto_start;
    out["conflict_resolution"] = std::string(conflict_resolution_text(s.conflict_resolution));
    out["download_on_open"] = s.download_on_open;
    out["print_folder_path"] = s.print_folder_path;
    out["print_enabled"] = s.print_enabled;
    out["print_delete_after_upload"] = s.print_delete_after_upload;
    return out;
}

// Works in a fixed order: refuse an unknown key, refuse a long value, store, then apply. An error
// therefore does not always mean that nothing was stored: when autostart refuses the change, the
// new value is already in the database.
Result<void, std::string> update_setting(Database& db, SyncControl& sync, Autostart& autostart,
                                         const std::string& key, const std::string& value) {
    // Every value a setting takes (a folder's path at most) fits; a longer key is no key at all.
    log()->info("Updating setting: {} = {}", shorten_text(key, kShownKeyBytes),
                shorten_text(value, kMaxSettingValueBytes));
    if (!is_settings_key(key)) {
        return make_unexpected(
            fmt::format("Invalid setting key: {}", shorten_text(key, kShownKeyBytes)));
    }
    // The size counts bytes, not characters, so an accented letter that UTF-8 writes in two bytes
    // counts twice. A value of exactly the limit passes.
    if (value.size() > kMaxSettingValueBytes) {
        return make_unexpected(fmt::format("Setting value too long: {} bytes, at most {}",
                                           value.size(), kMaxSettingValueBytes));
    }
    if (auto stored = db.save_setting(key, value); !stored) {
        return make_unexpected(std::move(stored.error()));
    }
    if (key == "sync_interval_seconds") {
        // An unreadable interval stays stored but is not applied.
        if (auto seconds = parse_setting_u64(value)) sync.set_sync_interval(*seconds);
    } else if (key == "auto_start") {
        // Only the exact text true enables autostart; false, True and 1 all disable it.
        if (value == "true") {
            if (auto done = autostart.enable(); !done) return make_unexpected(done.error());
            log()->info("Autostart enabled");
        } else {
            if (auto done = autostart.disable(); !done) return make_unexpected(done.error());
            log()->info("Autostart disabled");
        }
    }
    return {};
}

// A failed read is an error, while a read that finds no row gives false. A stored row counts
// whatever its text, and the folder itself is not looked for on disk.
Result<bool, std::string> is_drive_configured(Database& db) {
    auto stored = db.load_setting("drive_folder_path");
    if (!stored) return make_unexpected(std::move(stored.error()));
    // The question goes to the optional inside the result. Asking the result itself would answer
    // true for a missing row as well.
    return stored->has_value();
}

Result<void, std::string> open_drive_folder(Database& db, Opener& opener) {
    auto folder = get_drive_folder(db);
    if (!folder) return make_unexpected(std::move(folder.error()));
    if (auto opened = open_folder(opener, *folder); !opened) {
        return make_unexpected(fmt::format("Failed to open folder: {}", opened.error()));
    }
    return {};
}

// The three commands that only read settings are marked quick; updating, moving the drive and
// opening its folder keep the default.
void register_settings_commands(CommandRegistry& registry) {
    registry.add(
        "get_settings", {},
        [](const CommandContext& context) -> CommandResult {
            auto settings = get_settings(*context.state().db);
            if (!settings) return make_unexpected(std::move(settings.error()));
            return to_json(*settings);
        },
        Work::quick);
    registry.add("update_setting", {arg<std::string>("key"), arg<std::string>("value")},
                 [](const CommandContext& context) {
                     AppState& state = context.state();
                     // The parts are looked up before the update runs, so a missing sync control
                     // or desktop throws before anything is stored.
                     return update_setting(*state.db, sync_of(state), desktop_of(state).autostart(),
                                           context.args().get<std::string>("key"),
                                           context.args().get<std::string>("value"));
                 });
    registry.add(
        "get_drive_folder", {},
        [](const CommandContext& context) -> CommandResult {
            auto folder = get_drive_folder(*context.state().db);
            if (!folder) return make_unexpected(std::move(folder.error()));
            return ResultJson(std::move(*folder));
        },
        Work::quick);
    registry.add(
        "is_drive_configured", {},
        [](const CommandContext& context) -> CommandResult {
            auto configured = is_drive_configured(*context.state().db);
            if (!configured) return make_unexpected(std::move(configured.error()));
            return ResultJson(*configured);
        },
        Work::quick);
    registry.add("set_drive_folder", {arg<std::string>("path")},
                 [](const CommandContext& context) -> Result<void, std::string> {
                     // Without a relocation the page gets an error and the stored folder stays as
                     // it is, since the whole change, storing included, is left to the relocation.
                     AppState& state = context.state();
                     if (!state.drive_relocation) {
                         return make_unexpected(std::string(kSyncUnavailable));
                     }
                     return state.drive_relocation->set_drive_folder(
                         context.args().get<std::string>("path"));
                 });
    registry.add("open_drive_folder", {}, [](const CommandContext& context) {
        AppState& state = context.state();
        return open_drive_folder(*state.db, desktop_of(state).opener());
    });
}

}  // namespace quorvy::commands
