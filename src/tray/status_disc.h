#pragma once
// The tray's sync status: which icon and tooltip a status text stands for, and the drawn disc.
#include <cstdint>
#include <optional>
#include <string_view>

#include "app/desktop.h"

namespace quorvy::tray {

enum class TrayStatus { Synced, Syncing, Offline, Error };

struct Rgb {
    std::uint8_t r, g, b;
};

// "syncing", "offline" and "error" exactly (case-sensitive); any other text is Synced.
TrayStatus tray_status_from_text(std::string_view status);

// "Quorvy Desktop - Synced", "... - Syncing...", "... - Offline", "... - Error".
std::string_view tray_status_tooltip(TrayStatus status);

// The disc colour of a status; none for Synced, which shows the application icon.
std::optional<Rgb> tray_status_colour(TrayStatus status);

// A 32 x 32 disc centred on pixel (16, 16): opaque where the distance is below 14, an
// anti-aliased rim up to 15, transparent beyond.
RgbaImage draw_status_disc(Rgb colour);

}  // namespace quorvy::tray
