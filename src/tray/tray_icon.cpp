/*
 * Decodes PNG bytes held in memory into an RgbaImage with its own copy of the pixels;
 * decode_tray_icon sends the built-in icon down the same path and hands a failure to its caller.
 */
#include "tray/tray_icon.h"

#include <climits>
#include <memory>

// The decoder is compiled into this file with internal linkage, so that it cannot clash with
// another copy that the program may link.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb/stb_image.h>

namespace quorvy::tray {

Result<RgbaImage, std::string> decode_rgba_image(std::span<const std::uint8_t> bytes) {
    // stb_image takes the length as an int, so a larger size must be refused before the cast.
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        return make_unexpected(std::string("image data has an unusable size"));
    }
    int width = 0, height = 0, channels = 0;
    // The deleter frees the decoder's buffer on every way out. STBI_rgb_alpha forces four
    // channels; channels receives the file's own count.
    std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
        stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height,
                              &channels, STBI_rgb_alpha),
        &stbi_image_free);
    if (!pixels) {
        const char* reason = stbi_failure_reason();
        return make_unexpected(std::string(reason ? reason : "cannot decode image"));
    }
    RgbaImage image;
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
    // Widened before multiplying, so the product is not computed in int.
    const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    image.pixels.assign(pixels.get(), pixels.get() + size);
    return image;
}

Result<RgbaImage, std::string> decode_tray_icon() {
    return decode_rgba_image(app_icon_png());
}

}  // namespace quorvy::tray
