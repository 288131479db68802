#pragma once
// The user's settings record (AppSettings) over the settings table, and the one fallback for the
// drive folder when its row is missing.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace quorvy {

class Database;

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

// Decimal digits after an optional "+", leading zeros allowed; none for anything else or a
// value out of range.
std::optional<std::uint32_t> parse_setting_u32(std::string_view text);
std::optional<std::uint64_t> parse_setting_u64(std::string_view text);

// Reads the nine keys in order; the first failed read ends it with the DbError text.
Result<AppSettings, std::string> get_settings(Database& db);

// The stored drive_folder_path, else the default drive folder.
Result<std::string, std::string> get_drive_folder(Database& db);

// The stored drive_folder_path, or the default drive folder when the row is missing or cannot
// be read (for callers with nobody to show a database error to).
std::string drive_folder_or_default(Database& db);

}  // namespace quorvy
