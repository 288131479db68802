#pragma once
// The update commands: check_for_update and install_update, with the event
// update_download_progress while a package downloads.
#include <nlohmann/json.hpp>

#include "commands/command_registry.h"
#include "services/update/updater.h"

namespace quorvy::commands {

// {version, notes, date}.
ResultJson to_json(const UpdateInfo& info);
// {event: "Started" | "Progress" | "Finished", contentLength, chunkLength}.
ResultJson to_json(const UpdateDownloadEvent& event);

void register_update_commands(CommandRegistry& registry);

}  // namespace quorvy::commands
