/*
 * Turns a status text into what the tray shows for it. The text becomes a TrayStatus, which picks
 * the tooltip and the disc colour; a colour can then be drawn with draw_status_disc, while Synced
 * yields none and so needs no disc. The functions share no state.
 */
#include "tray/status_disc.h"

#include <cmath>

namespace quorvy::tray {

TrayStatus tray_status_from_text(std::string_view status) {
    if (status == "syncing") return TrayStatus::Syncing;
    if (status == "offline") return TrayStatus::Offline;
    if (status == "error") return TrayStatus::Error;
    return TrayStatus::Synced;
}

std::string_view tray_status_tooltip(TrayStatus status) {
    switch (status) {
        case TrayStatus::Syncing:
            return "Quorvy Desktop - Syncing...";
        case TrayStatus::Offline:
            return "Quorvy Desktop - Offline";
        case TrayStatus::Error:
            return "Quorvy Desktop - Error";
        case TrayStatus::Synced:
            // Leaves the switch for the return below, which also serves a value outside the
            // enumerators.
            break;
    }
    return "Quorvy Desktop - Synced";
}

std::optional<Rgb> tray_status_colour(TrayStatus status) {
    switch (status) {
        case TrayStatus::Syncing:
            return Rgb{0x00, 0x8D, 0x6B};
        case TrayStatus::Offline:
            return Rgb{0xEA, 0xB3, 0x08};
        case TrayStatus::Error:
            return Rgb{0xEF, 0x44, 0x44};
        case TrayStatus::Synced:
            break;
    }
    return std::nullopt;
}

RgbaImage draw_status_disc(Rgb colour) {
    constexpr std::uint32_t kSize = 32;
    // Zero-filled, so the pixels skipped by the loop are already transparent.
    RgbaImage image{kSize, kSize, std::vector<std::uint8_t>(kSize * kSize * 4, 0)};
    for (std::uint32_t y = 0; y < kSize; ++y) {
        for (std::uint32_t x = 0; x < kSize; ++x) {
            // Single precision on purpose: the rim's alpha values depend on it.
            const float dy = static_cast<float>(y) - 16.0f;
            const float dx = static_cast<float>(x) - 16.0f;
            const float d = std::sqrt(dy * dy + dx * dx);
            std::uint8_t alpha = 0;
            if (d < 14.0f) {
                alpha = 255;
            } else if (d < 15.0f) {
                // Alpha falls from 255 at distance 14 towards 0 at 15: dx = 14, dy = 3 gives a
                // distance of about 14.318, so 173.96, stored as 173.
                float a = (15.0f - d) * 255.0f;
                a = std::fmin(std::fmax(a, 0.0f), 255.0f);
                alpha = static_cast<std::uint8_t>(a);  // truncates towards zero
            } else {
                continue;  // stays (0, 0, 0, 0)
            }
            // Four bytes per pixel, row by row: (16, 16) starts at byte (16 * 32 + 16) * 4 = 2112.
            auto* px = &image.pixels[(y * kSize + x) * 4];
            px[0] = colour.r;
            px[1] = colour.g;
            px[2] = colour.b;
            px[3] = alpha;
        }
    }
    return image;
}

}  // namespace quorvy::tray
