/*
 * Builds a complete icon file in memory: the images are drawn first, because the directory written
 * ahead of them needs their byte counts and offsets. Numbers go out low byte first through the two
 * put helpers, whatever the machine's byte order.
 */
#include "sync/drive/drive_icon.h"

#include <array>

namespace quorvy {
namespace {

void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

// One 32-bit bitmap image (header, pixels bottom-up, empty AND mask) of size n.
std::vector<std::uint8_t> image(std::uint32_t n) {
    std::vector<std::uint8_t> out;
    // One bit per pixel, each row padded to a multiple of 4 bytes: 48 pixels need 6 bytes and take
    // 8.
    const std::uint32_t mask_row = ((n + 31) / 32) * 4;
    put32(out, 40);
    put32(out, n);
    put32(out, n * 2);  // colour image and mask
    put16(out, 1);
    put16(out, 32);
    put32(out, 0);
    put32(out, n * n * 4 + mask_row * n);
    for (int i = 0; i < 4; ++i) put32(out, 0);
    const std::uint32_t border = n / 8;
    for (std::uint32_t y = 0; y < n; ++y) {
        for (std::uint32_t x = 0; x < n; ++x) {
            const bool inside = x >= border && x < n - border && y >= border && y < n - border;
            const bool tab = x >= border && x < n / 2 && y >= n - border - n / 8 && y < n - border;
            const bool on = inside || tab;
            out.push_back(on ? 0xd0 : 0);  // blue
            out.push_back(on ? 0x80 : 0);  // green
            out.push_back(on ? 0x20 : 0);  // red
            out.push_back(on ? 0xff : 0);  // alpha
        }
    }
    // Zero mask bits hide nothing, so transparency rests on the alpha bytes alone.
    out.insert(out.end(), static_cast<std::size_t>(mask_row) * n, 0);
    return out;
}

}  // namespace

std::vector<std::uint8_t> drive_icon_bytes() {
    constexpr std::array<std::uint32_t, 6> sizes = {32, 16, 24, 48, 64, 256};
    std::vector<std::vector<std::uint8_t>> images;
    for (const auto n : sizes) images.push_back(image(n));
    std::vector<std::uint8_t> out;
    put16(out, 0);
    put16(out, 1);  // icon
    put16(out, sizes.size());
    // Image data starts after the 6-byte header and one 16-byte entry per size: 6 + 16 * 6 = 102.
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // Width and height have one byte each, so 256 does not fit; the icon format reads 0 as
        // 256.
        out.push_back(static_cast<std::uint8_t>(sizes[i] == 256 ? 0 : sizes[i]));
        out.push_back(static_cast<std::uint8_t>(sizes[i] == 256 ? 0 : sizes[i]));
        out.push_back(0);
        out.push_back(0);
        put16(out, 1);
        put16(out, 32);
        put32(out, static_cast<std::uint32_t>(images[i].size()));
        put32(out, offset);
        offset += static_cast<std::uint32_t>(images[i].size());
    }
    // Must keep the order of the entries, whose offsets were summed in it.
    for (const auto& img : images) out.insert(out.end(), img.begin(), img.end());
    return out;
}

}  // namespace quorvy
