#pragma once
// Decodes a scanned page into 8-bit RGB, the format recognised from the data itself: PNM, PNG,
// BMP, JPEG, GIF (stb_image) and TIFF (libtiff). Alpha is dropped, grey is spread to RGB.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace quorvy::capture {

struct RgbImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 3, rows top to bottom
};

// The decoder's text on failure.
Result<RgbImage, std::string> decode_rgb_image(std::string_view bytes);

}  // namespace quorvy::capture
