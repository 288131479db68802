#pragma once
// The file commands: list the synchronised files, read one record, pin and unpin a file for
// offline use, download it into the drive and switch whether the firm's clients see it. Also
// the drive root as the settings give it and the download into the drive that open_file uses.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_registry.h"
#include "database/models.h"
#include "platform/file_ops.h"
#include "utils/result.h"

namespace quorvy {
class ApiClient;
class Clock;
class Database;
class EchoSuppression;
class CloudFilter;
class TransferClient;
}  // namespace quorvy

namespace quorvy::commands {

struct FileCommandContext {
    Database& db;
    ApiClient& api;
    const TransferClient& transfer;
    EchoSuppression& suppression;
    CloudFilter* cloud_filter = nullptr;  // none: the drive works without on-demand files
    const Clock& clock;
    // What a download writes into the drive through.
    std::shared_ptr<FileOps> files = make_system_file_ops();
};

// The SyncedFile record: id, name, local_path, size, mime_type, visibility, is_downloaded,
// is_pinned, sync_status, remote_updated_at, local_updated_at (in this order).
ResultJson synced_file_json(const SyncState& row, bool is_pinned);

// The setting drive_folder_path, else the default drive folder; a failed read answers the
// database error's text.
Result<std::string, std::string> drive_root_path(Database& db);

// Makes sure the file's contents are in the drive and its row says so; a row already marked
// downloaded succeeds at once. The contents replace the target only once completely written
// and flushed to disk (download_into_drive).
// Afterwards the cache limit is enforced, leaving this file out of that pass.
Result<void, std::string> download_to_drive(const FileCommandContext& ctx, std::string_view file_id,
                                            const std::filesystem::path& drive_root);
// The same with the running program's drive, service and echo registry.
Result<void, std::string> download_to_drive(AppState& state, std::string_view file_id,
                                            const std::filesystem::path& drive_root);

// What the page asks of the list: the names holding `search`, and at most `limit` files (all
// of them without one).
struct SyncedFilesQuery {
    std::optional<std::string> search;
    std::optional<std::uint32_t> limit;
};
CommandResult list_synced_files(const FileCommandContext& ctx, const SyncedFilesQuery& query = {});
CommandResult get_file_info(const FileCommandContext& ctx, const std::string& file_id);
CommandResult pin_file(const FileCommandContext& ctx, const std::string& file_id);
Result<void, std::string> unpin_file(const FileCommandContext& ctx, const std::string& file_id);
CommandResult download_file(const FileCommandContext& ctx, const std::string& file_id);
CommandResult toggle_file_visibility(const FileCommandContext& ctx, const std::string& file_id);

void register_file_commands(CommandRegistry& registry);

}  // namespace quorvy::commands
