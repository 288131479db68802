#pragma once
// The user's settings as the page sees them: the AppSettings record read from the settings
// table, and the commands get_settings, update_setting, get_drive_folder, is_drive_configured,
// open_drive_folder and set_drive_folder.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_registry.h"
#include "database/app_settings.h"
#include "utils/result.h"

namespace quorvy {
class Autostart;
class Database;
class Opener;
class SyncControl;
}  // namespace quorvy

namespace quorvy::commands {

using quorvy::AppSettings;
using quorvy::conflict_resolution_text;
using quorvy::ConflictResolutionMode;
using quorvy::default_settings;
using quorvy::get_drive_folder;
using quorvy::get_settings;
using quorvy::kAppSettingsKeys;
using quorvy::parse_conflict_resolution;
using quorvy::parse_setting_u32;
using quorvy::parse_setting_u64;

// The JSON form: the nine keys in order; numbers as numbers, flags as booleans.
ResultJson to_json(const AppSettings& settings);

// The longest value update_setting stores: a folder's path (PATH_MAX) fits.
inline constexpr std::size_t kMaxSettingValueBytes = 4096;

// Stores one of the nine keys and applies what it sets off: a readable sync interval goes to
// the scheduler, auto_start ("true" exactly, else off) changes the log-on entry. Failures:
// "Invalid setting key: {}" (the key cut short), "Setting value too long: {} bytes, at most {}"
// (nothing stored), the DbError text, the log-on entry's own text (the row stays).
Result<void, std::string> update_setting(Database& db, SyncControl& sync, Autostart& autostart,
                                         const std::string& key, const std::string& value);

// Whether a drive_folder_path row exists, whatever it holds.
Result<bool, std::string> is_drive_configured(Database& db);

// The drive folder (as get_drive_folder) opened with open_folder; the failure is the DbError
// text or "Failed to open folder: {}".
Result<void, std::string> open_drive_folder(Database& db, Opener& opener);

// get_settings, update_setting, get_drive_folder, is_drive_configured, open_drive_folder,
// set_drive_folder (the drive move of the application state).
void register_settings_commands(CommandRegistry& registry);

}  // namespace quorvy::commands
