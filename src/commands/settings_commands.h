#pragma once
// The user's settings as the page sees them: the AppSettings record read from the settings
// table, and the commands get_settings, update_setting, get_drive_folder, is_drive_configured
// and open_drive_folder.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_registry.h"
#include "utils/result.h"

namespace quorvy {
class Autostart;
class Database;
class Opener;
class SyncControl;
}  // namespace quorvy

namespace quorvy::commands {

enum class ConflictResolutionMode { Ask, KeepLocal, KeepRemote, KeepBoth };

// "ask", "keep_local", "keep_remote", "keep_both".
std::string_view conflict_resolution_text(ConflictResolutionMode mode);
// Exactly one of the four texts (case-sensitive); none for anything else.
std::optional<ConflictResolutionMode> parse_conflict_resolution(std::string_view text);

struct AppSettings {
    std::string drive_folder_path;
    std::uint32_t sync_interval_seconds = 5;
    std::uint32_t max_cache_size_mb = 5000;
    bool auto_start = true;
    ConflictResolutionMode conflict_resolution = ConflictResolutionMode::Ask;
    bool download_on_open = true;
    std::string print_folder_path;
    bool print_enabled = false;
    bool print_delete_after_upload = false;

    bool operator==(const AppSettings&) const = default;
};

// The nine settings keys of AppSettings, in the order of its JSON form; the only keys that
// update_setting accepts.
inline constexpr std::array<std::string_view, 9> kAppSettingsKeys = {
    "drive_folder_path", "sync_interval_seconds", "max_cache_size_mb",
    "auto_start",        "conflict_resolution",   "download_on_open",
    "print_folder_path", "print_enabled",         "print_delete_after_upload"};

// The record's defaults, with the default drive and print folders.
AppSettings default_settings();

// The JSON form: the nine keys in order; numbers as numbers, flags as booleans.
ResultJson to_json(const AppSettings& settings);

// Decimal digits after an optional "+", leading zeros allowed; none for anything else or a
// value out of range.
std::optional<std::uint32_t> parse_setting_u32(std::string_view text);
std::optional<std::uint64_t> parse_setting_u64(std::string_view text);

// Reads the nine keys in order; the first failed read ends it with the DbError text.
Result<AppSettings, std::string> get_settings(Database& db);

// Stores one of the nine keys and applies what it sets off: a readable sync interval goes to
// the scheduler, auto_start ("true" exactly, else off) changes the log-on entry. Failures:
// "Invalid setting key: {}", the DbError text, the log-on entry's own text (the row stays).
Result<void, std::string> update_setting(Database& db, SyncControl& sync, Autostart& autostart,
                                         const std::string& key, const std::string& value);

// The stored drive_folder_path, else the default drive folder.
Result<std::string, std::string> get_drive_folder(Database& db);

// Whether a drive_folder_path row exists, whatever it holds.
Result<bool, std::string> is_drive_configured(Database& db);

// Creates `folder` with its parents when missing (a failure to create is ignored) and hands it
// to the file manager if it is a directory then. The failure is the opener's text, or
// "Not a directory: {}" for a path that is something else (a file, a link to one): a stored
// setting must never get a program or document started.
Result<void, std::string> open_folder(Opener& opener, const std::string& folder);

// The drive folder (as get_drive_folder) opened with open_folder; the failure is the DbError
// text or "Failed to open folder: {}".
Result<void, std::string> open_drive_folder(Database& db, Opener& opener);

// get_settings, update_setting, get_drive_folder, is_drive_configured, open_drive_folder.
void register_settings_commands(CommandRegistry& registry);

}  // namespace quorvy::commands
