#pragma once
// The sync family's commands. update_tray_icon shows the sync status that the page reports as
// the tray's icon and tooltip.
#include <functional>
#include <string>
#include <string_view>

#include "commands/command_registry.h"
#include "utils/result.h"

namespace quorvy {
class Tray;
}

namespace quorvy::commands {

// The tray "main"; null (or a tray that does not exist yet) before the set-up has created it.
using TrayLookup = std::function<Tray*()>;

// The four statuses the page reports: "idle", "syncing", "offline", "error" (exactly).
bool is_tray_status(std::string_view status);

// "syncing", "offline" and "error" draw the status disc in their colour, "idle" shows the
// application icon; then the tooltip of that status. Any other text fails with "Invalid tray
// status: {}" (cut short) and changes nothing. Nothing happens without a tray. The failure is
// the tray's text; after an icon failure the tooltip is left as it was.
Result<void, std::string> update_tray_icon(Tray* tray, const std::string& status);

// update_tray_icon, which works without the application state.
void register_tray_icon_command(CommandRegistry& registry, TrayLookup tray);

}  // namespace quorvy::commands
