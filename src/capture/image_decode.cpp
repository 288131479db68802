/*
 * Turns a scanned page held in memory into packed RGB rows. decode_rgb_image checks the size,
 * hands data with a TIFF signature to libtiff and everything else to stb_image, and both ways end
 * in the same RgbImage or an error text. libtiff works on files, so a set of callbacks presents
 * the bytes to it as one, with a MemoryFile as the handle that carries the read position from call
 * to call.
 */
#include "capture/image_decode.h"

#include <tiffio.h>

#include <climits>
#include <cstring>
#include <memory>

// The decoder is compiled into this file with internal linkage, so that it cannot clash with
// the tray's own copy.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STBI_NO_HDR
#define STBI_NO_LINEAR
#include <stb/stb_image.h>

namespace quorvy::capture {
namespace {

// Does not own the bytes: the caller's buffer must stay valid until the TIFF handle is closed.
struct MemoryFile {
    std::string_view bytes;
    toff_t offset = 0;
};

tmsize_t tiff_read(thandle_t h, void* buffer, tmsize_t size) {
    auto* f = static_cast<MemoryFile*>(h);
    // A seek may leave the position beyond the end. This test must come first, because the
    // unsigned subtraction below would wrap. With 100 bytes and position 90, a request for 20
    // yields 10.
    if (f->offset >= f->bytes.size()) return 0;
    const auto n = std::min<toff_t>(static_cast<toff_t>(size), f->bytes.size() - f->offset);
    std::memcpy(buffer, f->bytes.data() + f->offset, n);
    f->offset += n;
    return static_cast<tmsize_t>(n);
}
tmsize_t tiff_write(thandle_t, void*, tmsize_t) {
    return 0;
}
toff_t tiff_seek(thandle_t h, toff_t offset, int whence) {
    auto* f = static_cast<MemoryFile*>(h);
    // toff_t is unsigned, so a backward seek arrives as a huge number, and the addition wraps
    // round to the intended position.
    const toff_t base = whence == SEEK_CUR ? f->offset : whence == SEEK_END ? f->bytes.size() : 0;
    f->offset = base + offset;
    return f->offset;
}
int tiff_close(thandle_t) {
    return 0;
}
toff_t tiff_size(thandle_t h) {
    return static_cast<MemoryFile*>(h)->bytes.size();
}
// Answering 0 says that no mapping is available, so the data is fetched through tiff_read; the "m"
// in the open mode asks for the same.
int tiff_map(thandle_t, void**, toff_t*) {
    return 0;
}
void tiff_unmap(thandle_t, void*, toff_t) {}

bool is_tiff(std::string_view b) {
    return b.size() >= 4 &&
           (std::memcmp(b.data(), "II*\0", 4) == 0 || std::memcmp(b.data(), "MM\0*", 4) == 0);
}

void silence(const char*, const char*, va_list) {}

Result<RgbImage, std::string> decode_tiff(std::string_view bytes) {
    // libtiff keeps its handlers for the whole process, so they stay silent after this call too.
    // Failures still show in the return values.
    TIFFSetErrorHandler(&silence);
    TIFFSetWarningHandler(&silence);
    // Declared before the TIFF handle so that it is destroyed after it, as TIFFClose still uses
    // the callbacks.
    MemoryFile file{bytes};
    std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(
        TIFFClientOpen("scan", "rm", &file, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                       tiff_map, tiff_unmap),
        &TIFFClose);
    if (!tiff) return make_unexpected(std::string("invalid TIFF data"));
    std::uint32_t width = 0, height = 0;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
    if (width == 0 || height == 0) return make_unexpected(std::string("TIFF image has no pixels"));
    std::vector<std::uint32_t> rgba(static_cast<std::size_t>(width) * height);
    // The plain TIFFReadRGBAImage puts the bottom row first; the orientation is given here because
    // RgbImage wants the top row first.
    if (!TIFFReadRGBAImageOriented(tiff.get(), width, height, rgba.data(), ORIENTATION_TOPLEFT,
                                   0)) {
        return make_unexpected(std::string("unreadable TIFF image"));
    }
    RgbImage image{width, height, {}};
    image.pixels.resize(rgba.size() * 3);
    for (std::size_t i = 0; i < rgba.size(); ++i) {
        image.pixels[i * 3] = static_cast<std::uint8_t>(TIFFGetR(rgba[i]));
        image.pixels[i * 3 + 1] = static_cast<std::uint8_t>(TIFFGetG(rgba[i]));
        image.pixels[i * 3 + 2] = static_cast<std::uint8_t>(TIFFGetB(rgba[i]));
    }
    return image;
}

}  // namespace

Result<RgbImage, std::string> decode_rgb_image(std::string_view bytes) {
    // stb_image takes the length as an int, so this limit is what makes the cast below lossless.
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        return make_unexpected(std::string("image data has an unusable size"));
    }
    if (is_tiff(bytes)) return decode_tiff(bytes);
    int width = 0, height = 0, channels = 0;
    // The final 3 makes stb_image deliver three channels whatever the file holds, and the size
    // computed below relies on that. `channels` receives the file's own count.
    std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
        stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                              static_cast<int>(bytes.size()), &width, &height, &channels, 3),
        &stbi_image_free);
    if (!pixels) {
        const char* reason = stbi_failure_reason();
        return make_unexpected(std::string(reason ? reason : "unknown image format"));
    }
    RgbImage image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}};
    const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
    image.pixels.assign(pixels.get(), pixels.get() + size);
    return image;
}

}  // namespace quorvy::capture
