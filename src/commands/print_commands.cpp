/*
 * Serves the page's requests about the print folder. The settings live in the database, the
 * watcher sits in a slot of the application state, and PDFs go out through the API client.
 * Handlers that change a setting store it first and touch the watcher afterwards, so a failed save
 * leaves the watcher as it was. An upload checks the path, sends the file, marks it as uploaded in
 * the slot, and only then may delete it. Dismissing relies on that mark.
 */
#include "commands/print_commands.h"

#include <filesystem>
#include <stdexcept>

#include "app/desktop.h"
#include "capture/print_control.h"
#include "capture/upload.h"
#include "database/connection.h"
#include "utils/logger.h"
#include "utils/mime_type.h"

namespace quorvy::commands {
namespace {

constexpr auto log = target_logger<"quorvy_desktop_lib::commands::print_commands">;

capture::PrintWatcherSlot& slot_of(const AppState& state) {
    if (!state.print_watcher) throw std::logic_error("the application state has no print slot");
    return *state.print_watcher;
}

// The page's events, or none once the shutdown has let the desktop go.
EventSink* events_of(const AppState& state) {
    // Loaded once, so the pointer tested is the pointer used even if the shutdown clears it in
    // between.
    Desktop* desktop = state.desktop.load();
    return desktop != nullptr ? &desktop->events() : nullptr;
}

// Fails before touching the slot when no events are left, so no watcher is started again during
// the shutdown.
Result<void, std::string> restart(AppState& state) {
    EventSink* events = events_of(state);
    if (events == nullptr) return make_unexpected(std::string("The program is shutting down"));
    return slot_of(state).restart(*state.db, *events);
}

CommandResult get_print_folder(const CommandContext& context) {
    return ResultJson(capture::current_print_folder(*context.state().db));
}

// Creates the folder when it is missing, stores it, and moves a running watcher there.
Result<void, std::string> set_print_folder(const CommandContext& context) {
    AppState& state = context.state();
    const auto& path = context.args().get<std::string>("path");
    log()->info("Setting print folder to: {}", path);
    // Only the error code counts here; the returned status is dropped. An error leads to creating
    // the folder with its missing parents.
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    if (ec) {
        ec.clear();
        std::filesystem::create_directories(path, ec);
        if (ec) return make_unexpected("Failed to create directory: " + ec.message());
    }
    if (auto saved = state.db->save_setting("print_folder_path", path); !saved) return saved;
    // Comes after the save because restart hands over the database and no path. A watcher that was
    // not running stays stopped: changing the folder does not switch it on.
    if (slot_of(state).stop_if_running()) return restart(state);
    return {};
}

CommandResult get_print_enabled(const CommandContext& context) {
    return ResultJson(context.state().db->get_setting_flag("print_enabled"));
}

// Stores the switch, then starts the watcher or stops it.
Result<void, std::string> set_print_enabled(const CommandContext& context) {
    AppState& state = context.state();
    const bool enabled = context.args().get<bool>("enabled");
    log()->info("Setting print enabled to: {}", enabled);
    if (auto saved = state.db->save_setting("print_enabled", enabled ? "true" : "false"); !saved)
        return saved;
    // When the start fails, the page gets the error while the switch stays stored as true.
    if (enabled) return restart(state);
    slot_of(state).shutdown();
    return {};
}

Result<void, std::string> stop_print_watcher(const CommandContext& context) {
    slot_of(context.state()).shutdown();
    return {};
}

CommandResult fetch_contacts(const CommandContext& context) {
    auto contacts = capture::fetch_all_contacts(*context.state().api_client);
    if (!contacts) return make_unexpected(std::move(contacts.error()));
    return capture::contacts_json(*contacts);
}

// Uploads a PDF of the print folder; a path the print folder did not hand out is refused
// before anything is read.
CommandResult upload(AppState& state, const capture::PrintUploadRequest& request) {
    log()->info("Print upload file: {}", request.file_name);
    // Read once for the check and the deletion below, so both use the same folder even if the
    // setting changes during the upload.
    const std::string folder = capture::current_print_folder(*state.db);
    if (auto allowed = capture::require_file_in(request.file_path, folder, "print folder");
        !allowed)
        return make_unexpected(std::move(allowed.error()));
    auto id = capture::upload_requested_file(*state.api_client, request,
                                             guess_mime_type(request.file_name));
    if (!id) return make_unexpected(std::move(id.error()));
    // Marked only after the upload succeeded, since dismiss may delete a marked file. Marking
    // earlier would let a document whose upload failed be deleted.
    slot_of(state).remember_uploaded(request.file_path);
    if (state.db->get_setting_flag("print_delete_after_upload")) {
        capture::delete_file_in_folder(request.file_path, folder, "Deleted PDF after upload: {}",
                                       "Failed to delete PDF after upload: {}");
    }
    // The upload is already done here, so missing events only skip the announcement; the answer
    // still carries the id.
    if (EventSink* events = events_of(state)) {
        events->emit("print_upload_complete",
                     nlohmann::json(capture::print_upload_complete_json(request.file_name, *id)));
    }
    return capture::upload_file_result_json(*id);
}

// Returns nothing, so the page gets success whether the file was deleted or kept. A kept file is
// logged, unless deletion after upload is switched off.
void dismiss(AppState& state, const std::string& path) {
    log()->info("Dismissing print file: {}", path);
    if (!state.db->get_setting_flag("print_delete_after_upload")) return;
    // Only a PDF this program has uploaded is removed: dismissing never loses a document.
    if (!slot_of(state).was_uploaded(path)) {
        log()->info("Keeping dismissed PDF that was not uploaded: {}", path);
        return;
    }
    capture::delete_file_in_folder(path, capture::current_print_folder(*state.db),
                                   "Deleted dismissed PDF: {}",
                                   "Failed to delete dismissed PDF: {}");
}

}  // namespace

// The two getters are marked quick; commands that reach the disk, the network or the watcher keep
// the default. The name and type in an argument entry must match the get call in its handler.
void register_print_commands(CommandRegistry& registry) {
    registry.add("get_print_folder", {}, get_print_folder, Work::quick);
    registry.add("set_print_folder", {arg<std::string>("path")}, set_print_folder);
    registry.add("get_print_enabled", {}, get_print_enabled, Work::quick);
    registry.add("set_print_enabled", {arg<bool>("enabled")}, set_print_enabled);
    registry.add("start_print_watcher", {},
                 [](const CommandContext& context) { return restart(context.state()); });
    registry.add("stop_print_watcher", {}, stop_print_watcher);
    registry.add("print_fetch_contacts", {}, fetch_contacts);
    registry.add("print_upload_file",
                 {record_arg<capture::PrintUploadRequest>("request", "PrintUploadRequest")},
                 [](const CommandContext& context) {
                     return upload(context.state(),
                                   context.args().get<capture::PrintUploadRequest>("request"));
                 });
    registry.add("print_dismiss_file", {arg<std::string>("path")},
                 [](const CommandContext& context) -> Result<void, std::string> {
                     dismiss(context.state(), context.args().get<std::string>("path"));
                     return {};
                 });
}

}  // namespace quorvy::commands
