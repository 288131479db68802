#pragma once
// The bulk-upload commands: list a chosen folder, match its sub-folders to contacts, and upload
// the reviewed plan with progress events.
#include "commands/command_registry.h"

namespace quorvy::commands {

inline constexpr std::string_view kBulkUploadProgress = "bulk_upload_progress";

void register_bulk_upload_commands(CommandRegistry& registry);

}  // namespace quorvy::commands
