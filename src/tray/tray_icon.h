#pragma once
// The application icon: a 32 x 32 RGBA PNG kept inside the program, decoded on every use.
#include <cstdint>
#include <span>
#include <string>

#include "app/desktop.h"
#include "utils/result.h"

namespace quorvy::tray {

// The stored PNG file, byte for byte.
std::span<const std::uint8_t> app_icon_png();

// Decodes an image (the format is recognised from its bytes) to RGBA pixels; the failure is
// the decoder's reason.
Result<RgbaImage, std::string> decode_rgba_image(std::span<const std::uint8_t> bytes);

// The application icon as RGBA pixels.
Result<RgbaImage, std::string> decode_tray_icon();

}  // namespace quorvy::tray
