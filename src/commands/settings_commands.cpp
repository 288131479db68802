#include "commands/settings_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "database/connection.h"
#include "lib/desktop.h"
#include "platform/default_folders.h"
#include "sync/sync_control.h"
#include "utils/logger.h"

namespace quorvy::commands {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = get_logger("quorvy_desktop_lib::commands::settings_commands");
    return logger;
}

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
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool is_settings_key(std::string_view key) {
    return std::find(kAppSettingsKeys.begin(), kAppSettingsKeys.end(), key) !=
           kAppSettingsKeys.end();
}

// The flags are true only for exactly "true".
bool read_flag(const std::string& text) {
    return text == "true";
}

Desktop& desktop_of(const AppState& state) {
    if (state.desktop == nullptr) throw std::logic_error("the application state has no desktop");
    return *state.desktop;
}

SyncControl& sync_of(const AppState& state) {
    if (!state.sync) throw std::logic_error("the application state has no sync control");
    return *state.sync;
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
        case ConflictResolutionMode::Ask:
            break;
    }
    return "ask";
}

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

AppSettings default_settings() {
    AppSettings settings;
    settings.drive_folder_path = platform::default_drive_folder();
    settings.print_folder_path = platform::default_print_folder();
    return settings;
}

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

Result<AppSettings, std::string> get_settings(Database& db) {
    AppSettings settings = default_settings();
    std::array<std::optional<std::string>, kAppSettingsKeys.size()> stored;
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

Result<void, std::string> update_setting(Database& db, SyncControl& sync, Autostart& autostart,
                                         const std::string& key, const std::string& value) {
    log()->info("Updating setting: {} = {}", key, value);
    if (!is_settings_key(key)) return make_unexpected(fmt::format("Invalid setting key: {}", key));
    if (auto stored = db.save_setting(key, value); !stored) {
        return make_unexpected(std::move(stored.error()));
    }
    if (key == "sync_interval_seconds") {
        // An unreadable interval stays stored but is not applied.
        if (auto seconds = parse_setting_u64(value)) sync.set_sync_interval(*seconds);
    } else if (key == "auto_start") {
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

Result<std::string, std::string> get_drive_folder(Database& db) {
    std::string fallback = platform::default_drive_folder();
    auto stored = db.load_setting("drive_folder_path");
    if (!stored) return make_unexpected(std::move(stored.error()));
    return stored->value_or(std::move(fallback));
}

Result<bool, std::string> is_drive_configured(Database& db) {
    auto stored = db.load_setting("drive_folder_path");
    if (!stored) return make_unexpected(std::move(stored.error()));
    return stored->has_value();
}

Result<void, std::string> open_folder(Opener& opener, const std::string& folder) {
    std::error_code ec;
    if (!fs::exists(folder, ec)) fs::create_directories(folder, ec);  // a failure shows below
    if (!fs::is_directory(folder, ec)) {
        return make_unexpected(fmt::format("Not a directory: {}", folder));
    }
    return opener.open_directory(folder);
}

Result<void, std::string> open_drive_folder(Database& db, Opener& opener) {
    auto folder = get_drive_folder(db);
    if (!folder) return make_unexpected(std::move(folder.error()));
    if (auto opened = open_folder(opener, *folder); !opened) {
        return make_unexpected(fmt::format("Failed to open folder: {}", opened.error()));
    }
    return {};
}

void register_settings_commands(CommandRegistry& registry) {
    registry.add("get_settings", {}, [](const CommandContext& context) -> CommandResult {
        auto settings = get_settings(*context.state().db);
        if (!settings) return make_unexpected(std::move(settings.error()));
        return to_json(*settings);
    });
    registry.add("update_setting", {arg<std::string>("key"), arg<std::string>("value")},
                 [](const CommandContext& context) {
                     AppState& state = context.state();
                     return update_setting(*state.db, sync_of(state), desktop_of(state).autostart(),
                                           context.args().get<std::string>("key"),
                                           context.args().get<std::string>("value"));
                 });
    registry.add("get_drive_folder", {}, [](const CommandContext& context) -> CommandResult {
        auto folder = get_drive_folder(*context.state().db);
        if (!folder) return make_unexpected(std::move(folder.error()));
        return ResultJson(std::move(*folder));
    });
    registry.add("is_drive_configured", {}, [](const CommandContext& context) -> CommandResult {
        auto configured = is_drive_configured(*context.state().db);
        if (!configured) return make_unexpected(std::move(configured.error()));
        return ResultJson(*configured);
    });
    registry.add("open_drive_folder", {}, [](const CommandContext& context) {
        AppState& state = context.state();
        return open_drive_folder(*state.db, desktop_of(state).opener());
    });
}

}  // namespace quorvy::commands
