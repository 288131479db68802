/*
 * Drives the scanner, keeps the default scan settings in three database rows, and uploads finished
 * scans. Device requests run through one helper that holds the service's mutex for the whole
 * request, so a listing waits until a running scan ends. A scan is written to the scans folder
 * under the data directory. An upload request names such a file by its path, which is checked
 * before the file is sent and then deleted.
 */
#include "commands/scanner_commands.h"

#include <charconv>
#include <stdexcept>

#include "capture/scanner_service.h"
#include "capture/upload.h"
#include "database/connection.h"
#include "utils/logger.h"
#include "utils/mime_type.h"

namespace quorvy::commands {
namespace {

constexpr auto log = target_logger<"quorvy_desktop_lib::commands::scanner_commands">;

// Scanning and uploading both take the folder from here, so the path check on upload agrees with
// where scans are written.
std::filesystem::path scans_dir(const AppState& state) {
    return state.paths.data_dir / "scans";
}

// Runs `request` with the service while holding its slot, so requests are served one by one.
template <class Request>
CommandResult with_service(const AppState& state, Request request) {
    if (!state.scanner_service)
        return make_unexpected(std::string("Scanner service not available"));
    // The service pointer is looked at only under the mutex. The reference given to the request
    // must not be kept beyond the call, as the lock ends with it.
    std::lock_guard lock(state.scanner_service->mutex);
    if (!state.scanner_service->service) {
        return make_unexpected(std::string("Scanner service not available"));
    }
    return request(*state.scanner_service->service);
}

}  // namespace

// Wraps instead of limiting: 4294967596 gives 300 and -1 gives 4294967295. Text such as 300dpi,
// 1.5, a lone sign or a leading space gives none, and so does a number beyond the signed 64-bit
// range.
std::optional<std::uint32_t> parse_stored_dpi(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    // Checking each character also refuses a second sign: --5 has become -5 here and fails on its
    // minus.
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::int64_t value = 0;
    // from_chars accepts a minus but no plus, so the text is rebuilt with at most a minus: +300
    // becomes 300. The sign is joined before parsing because the lowest 64-bit value,
    // -9223372036854775808, has no positive counterpart.
    const std::string signed_text = (negative ? "-" : "") + std::string(digits);
    const auto [end, error] =
        std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    if (error != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(value));
}

capture::ScanSettings load_scan_settings(Database& db) {
    capture::ScanSettings settings;
    // A failed read counts like a missing row, and both leave the dpi that ScanSettings starts
    // with. The fallback of 300 applies only to a row that does not parse.
    if (auto stored = db.load_setting("scanner_dpi"); stored && *stored) {
        settings.dpi = parse_stored_dpi(**stored).value_or(300);
    }
    settings.color_mode = db.get_setting_or("scanner_color_mode", "color");
    settings.paper_size = db.get_setting_or("scanner_paper_size", "letter");
    return settings;
}

namespace {

CommandResult list_devices(const CommandContext& context) {
    return with_service(context.state(),
                        [](const capture::ScannerService& service) -> CommandResult {
                            auto devices = service.list_devices();
                            if (!devices) return make_unexpected(std::move(devices.error()));
                            ResultJson out = ResultJson::array();
                            for (const auto& device : *devices)
                                out.push_back(capture::to_json(device));
                            return out;
                        });
}

// Scans into the scans folder, where the document waits for its upload.
CommandResult scan_document(const CommandContext& context) {
    const AppState& state = context.state();
    const auto& request = context.args().get<capture::ScanRequest>("request");
    const auto output = scans_dir(state);
    // Capturing by reference works because with_service runs the lambda before it returns.
    return with_service(state, [&](const capture::ScannerService& service) -> CommandResult {
        auto document = service.scan_document(request.device_id, request.settings, output);
        if (!document) return make_unexpected(std::move(document.error()));
        return capture::to_json(*document);
    });
}

CommandResult get_settings(const CommandContext& context) {
    return capture::to_json(load_scan_settings(*context.state().db));
}

Result<void, std::string> save_settings(const CommandContext& context) {
    Database& db = *context.state().db;
    const auto& settings = context.args().get<capture::ScanSettings>("settingsData");
    const std::pair<const char*, std::string> rows[] = {
        {"scanner_dpi", std::to_string(settings.dpi)},
        {"scanner_color_mode", settings.color_mode},
        {"scanner_paper_size", settings.paper_size}};
    // The rows are written one at a time and the first failure ends the loop, leaving the later
    // rows unwritten. Success is logged only after all three.
    for (const auto& [key, value] : rows) {
        if (auto saved = db.set_setting(key, value); !saved) {
            return make_unexpected("Database error: " + saved.error().to_string());
        }
    }
    log()->info("Scanner settings saved: {}", capture::log_text(settings));
    return {};
}

CommandResult fetch_contacts(const CommandContext& context) {
    auto contacts = capture::fetch_all_contacts(*context.state().api_client);
    if (!contacts) return make_unexpected(std::move(contacts.error()));
    return capture::contacts_json(*contacts);
}

// Uploads a scanned document, then removes its file from the scans folder. Only a file of the
// scans folder is taken: anything else is refused before it is read.
CommandResult upload_scan(const CommandContext& context) {
    AppState& state = context.state();
    const auto& request = context.args().get<capture::ScannerUploadRequest>("request");
    log()->info("Scanner upload file: {}", request.file_name);
    if (auto allowed =
            capture::require_file_in(request.file_path, scans_dir(state).string(), "scans folder");
        !allowed)
        return make_unexpected(std::move(allowed.error()));
    auto id = capture::upload_requested_file(*state.api_client, request,
                                             guess_mime_type(request.file_path));
    if (!id) return make_unexpected(std::move(id.error()));
    // Reached only after a successful upload, so a failed one keeps the scan for another try. The
    // outcome of the deletion is not looked at: the page gets the id even when the file remains.
    capture::delete_file_in_folder(request.file_path, scans_dir(state).string(),
                                   "Deleted temp scan file: {}",
                                   "Failed to delete temp scan file after upload: {}");
    return capture::upload_file_result_json(*id);
}

}  // namespace

// The two settings commands are marked quick, as their work is with the database; listing,
// scanning, contacts and uploading keep the default.
void register_scanner_commands(CommandRegistry& registry) {
    registry.add("scanner_list_devices", {}, list_devices);
    registry.add("scanner_scan_document",
                 {record_arg<capture::ScanRequest>("request", "ScanRequest")}, scan_document);
    registry.add("scanner_get_settings", {}, get_settings, Work::quick);
    registry.add("scanner_save_settings",
                 {record_arg<capture::ScanSettings>("settingsData", "ScanSettings")}, save_settings,
                 Work::quick);
    registry.add("scanner_fetch_contacts", {}, fetch_contacts);
    registry.add("scanner_upload_file",
                 {record_arg<capture::ScannerUploadRequest>("request", "ScannerUploadRequest")},
                 upload_scan);
}

}  // namespace quorvy::commands
