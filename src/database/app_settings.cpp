/*
 * Turns the text rows of the settings table into typed values and back-fills what is absent from
 * the defaults. get_settings starts from default_settings and lays the stored rows over it, so
 * unreadable text does not make it fail; only a failed database read does. The drive folder has
 * two further readers, one that reports a read error and one that answers with the default
 * instead.
 */
#include "database/app_settings.h"

#include <algorithm>
#include <charconv>

#include "database/connection.h"
#include "platform/default_folders.h"

namespace quorvy {
namespace {

// Accepts "+007" as 7. A lone "+" is empty once the sign is removed and gives none, as do "+-5",
// "5 " and "1.5".
template <class Unsigned>
std::optional<Unsigned> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    // from_chars alone would also take a "-" for no value, so check the digits first.
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    Unsigned value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The digits are known to be good here, so this catches overflow: "4294967296" is out of range
    // for 32 bits but fits in 64.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The flags are true only for exactly "true".
bool read_flag(const std::string& text) {
    return text == "true";
}

}  // namespace

std::string_view conflict_resolution_text(ConflictResolutionMode mode) {
    switch (mode) {
        case ConflictResolutionMode::KeepLocal:
            return "keep_local";
        case ConflictResolutionMode::KeepRemote:
            return "keep_remote";
        case ConflictResolutionMode::KeepBoth:
            return "keep_both";
        // Leaves the switch so that the last return also answers for a value outside the
        // enumeration.
        case ConflictResolutionMode::Ask:
            break;
    }
    return "ask";
}

// Compares with the texts that conflict_resolution_text writes, so reading and writing cannot
// drift apart. A new mode has to be added to this list too, or its stored text is not recognised.
std::optional<ConflictResolutionMode> parse_conflict_resolution(std::string_view text) {
    for (auto mode : {ConflictResolutionMode::Ask, ConflictResolutionMode::KeepLocal,
                      ConflictResolutionMode::KeepRemote, ConflictResolutionMode::KeepBoth}) {
        if (text == conflict_resolution_text(mode)) return mode;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> parse_setting_u32(std::string_view text) {
    return parse_unsigned<std::uint32_t>(text);
}

std::optional<std::uint64_t> parse_setting_u64(std::string_view text) {
    return parse_unsigned<std::uint64_t>(text);
}

// Sets only the two folders, which depend on the platform; the other defaults are the member
// initialisers of AppSettings.
AppSettings default_settings() {
    AppSettings settings;
    settings.drive_folder_path = platform::default_drive_folder();
    settings.print_folder_path = platform::default_print_folder();
    return settings;
}

Result<AppSettings, std::string> get_settings(Database& db) {
    AppSettings settings = default_settings();
    std::array<std::optional<std::string>, kAppSettingsKeys.size()> stored;
    // The slots follow the order of kAppSettingsKeys and are used by number below, so a change to
    // that order must be made in both places.
    for (std::size_t i = 0; i < kAppSettingsKeys.size(); ++i) {
        auto read = db.load_setting(kAppSettingsKeys[i]);
        if (!read) return make_unexpected(std::move(read.error()));
        stored[i] = std::move(*read);
    }
    // A missing row or an unreadable number keeps the field's default.
    auto number = [](const std::optional<std::string>& text, std::uint32_t& field) {
        if (!text) return;
        if (auto value = parse_setting_u32(*text)) field = *value;
    };
    // A flag's row wins whatever it holds: auto_start is true without a row, but a row with "yes"
    // or "1" makes it false.
    auto flag = [](const std::optional<std::string>& text, bool& field) {
        if (text) field = read_flag(*text);
    };
    if (stored[0]) settings.drive_folder_path = *stored[0];
    number(stored[1], settings.sync_interval_seconds);
    number(stored[2], settings.max_cache_size_mb);
    flag(stored[3], settings.auto_start);
    if (stored[4]) {
        settings.conflict_resolution =
            parse_conflict_resolution(*stored[4]).value_or(ConflictResolutionMode::Ask);
    }
    flag(stored[5], settings.download_on_open);
    if (stored[6]) settings.print_folder_path = *stored[6];
    flag(stored[7], settings.print_enabled);
    flag(stored[8], settings.print_delete_after_upload);
    return settings;
}

Result<std::string, std::string> get_drive_folder(Database& db) {
    std::string fallback = platform::default_drive_folder();
    auto stored = db.load_setting("drive_folder_path");
    if (!stored) return make_unexpected(std::move(stored.error()));
    // Only a missing row gives the default; a row with empty text is returned as it is.
    return stored->value_or(std::move(fallback));
}

std::string drive_folder_or_default(Database& db) {
    return db.get_setting_or("drive_folder_path", platform::default_drive_folder());
}

}  // namespace quorvy
