/*
 * Registers the three steps of a bulk upload, in the order the page needs them: the scan lists a
 * folder, the match sets its sub-folders against the contacts, and the execution uploads the
 * request the page sends. Scan result and request travel through the page as records; what is kept
 * between the steps here is scanned_folders, filled by the scan and handed to the execution.
 */
#include "commands/bulk_upload_commands.h"

#include "app/desktop.h"
#include "capture/bulk_scan.h"
#include "capture/bulk_upload.h"
#include "capture/contact_match.h"
#include "capture/upload.h"
#include "utils/logger.h"

namespace quorvy::commands {
namespace {

constexpr auto log = target_logger<"quorvy_desktop_lib::commands::bulk_upload_commands">;

}  // namespace

void register_bulk_upload_commands(CommandRegistry& registry) {
    registry.add("bulk_scan_directory", {arg<std::string>("path")},
                 [](const CommandContext& context) -> CommandResult {
                     const auto& path = context.args().get<std::string>("path");
                     log()->info("Scanning directory for bulk upload: {}", path);
                     auto scan = capture::scan_directory(path);
                     if (!scan) return make_unexpected(std::move(scan.error()));
                     // Reached only after a successful scan, so a path that could not be scanned
                     // is not remembered for the execution.
                     context.state().scanned_folders->remember(path);
                     return capture::to_json(*scan);
                 });
    registry.add("bulk_match_contacts",
                 {record_arg<capture::ScanResult>("scanResult", "ScanResult")},
                 [](const CommandContext& context) -> CommandResult {
                     const auto& scan = context.args().get<capture::ScanResult>("scanResult");
                     log()->info("Matching {} folders to contacts", scan.folders.size());
                     auto contacts = capture::fetch_all_contacts(*context.state().api_client);
                     // One failing page of contacts rejects the whole match; with a partial list,
                     // folders of the contacts left out would look unmatched.
                     if (!contacts) return make_unexpected(std::move(contacts.error()));
                     return capture::to_json(capture::build_match_plan(scan, std::move(*contacts)));
                 });
    registry.add(
        "bulk_execute_upload",
        {record_arg<capture::ExecuteBulkUploadRequest>("request", "ExecuteBulkUploadRequest")},
        [](const CommandContext& context) -> CommandResult {
            AppState& state = context.state();
            Desktop* desktop = state.desktop.load();
            EventSink* events = desktop != nullptr ? &desktop->events() : nullptr;
            capture::BulkUploadContext run{
                *state.api_client, state.db.get(), {}, {}, state.scanned_folders.get()};
            // Without a desktop run.progress stays empty and the upload runs without events. The
            // callback holds a plain pointer to the sink, which is enough because run ends with
            // this body.
            if (events != nullptr) {
                run.progress = [events](const capture::BulkUploadProgress& progress) {
                    events->emit(kBulkUploadProgress, nlohmann::json(capture::to_json(progress)));
                };
            }
            const auto& request = context.args().get<capture::ExecuteBulkUploadRequest>("request");
            return capture::to_json(capture::execute_bulk_upload(run, request));
        });
}

}  // namespace quorvy::commands
