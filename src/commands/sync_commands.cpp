/*
 * Turns a status text from the page into the tray's image and tooltip. The text is checked before
 * the tray is looked at, so an unknown status fails even where there is no tray. The tray is
 * looked up again on each call, since it may be created after the command is registered.
 */
#include "commands/sync_commands.h"

#include <fmt/format.h>

#include "app/desktop.h"
#include "tray/status_disc.h"
#include "tray/tray_icon.h"
#include "utils/text.h"

namespace quorvy::commands {

bool is_tray_status(std::string_view status) {
    return status == "idle" || status == "syncing" || status == "offline" || status == "error";
}

Result<void, std::string> update_tray_icon(Tray* tray, const std::string& status) {
    if (!is_tray_status(status)) {
        return make_unexpected(fmt::format("Invalid tray status: {}", shorten_text(status, 32)));
    }
    if (tray == nullptr || !tray->exists()) return {};
    const tray::TrayStatus state = tray::tray_status_from_text(status);
    std::optional<RgbaImage> icon;
    if (auto colour = tray::tray_status_colour(state)) {
        icon = tray::draw_status_disc(*colour);
    } else if (auto decoded = tray::decode_tray_icon()) {
        icon = std::move(*decoded);
    }  // an undecodable icon leaves the image as it is; the tooltip still follows the status
    // Empty only when the application icon could not be decoded, since the three coloured statuses
    // draw their own image.
    if (icon) {
        if (auto set = tray->set_icon(*icon); !set) return make_unexpected(set.error());
    }
    if (auto set = tray->set_tooltip(std::string(tray::tray_status_tooltip(state))); !set) {
        return make_unexpected(set.error());
    }
    return {};
}

void register_tray_icon_command(CommandRegistry& registry, TrayLookup tray) {
    registry.add_stateless(
        "update_tray_icon", {arg<std::string>("status")},
        [tray = std::move(tray)](const CommandContext& context) {
            // Calling an empty std::function throws, so a missing lookup is treated like a missing
            // tray.
            return update_tray_icon(tray ? tray() : nullptr,
                                    context.args().get<std::string>("status"));
        },
        Work::quick);
}

}  // namespace quorvy::commands
