/*
 * Turns the raw bytes of one scanned frame into 8-bit samples without gaps between lines. The
 * parameters are checked first, the line count then follows from the bytes received, and each row
 * is converted by depth. Source rows advance by bytes_per_line and result rows by row_samples,
 * which drops any padding.
 */
#include "platform/scanner/sane_frame.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

namespace quorvy::platform {

Result<FrameSamples, std::string> frame_to_8bit(std::span<const std::uint8_t> raw,
                                                const FrameParameters& p) {
    if (p.depth != 1 && p.depth != 8 && p.depth != 16) {
        return make_unexpected(fmt::format("unsupported sample depth {}", p.depth));
    }
    if (p.samples_per_pixel != 1 && p.samples_per_pixel != 3) {
        return make_unexpected(
            fmt::format("unsupported samples per pixel {}", p.samples_per_pixel));
    }
    if (p.pixels_per_line <= 0 || p.bytes_per_line <= 0) {
        return make_unexpected(std::string("empty frame"));
    }
    const auto width = static_cast<std::uint64_t>(p.pixels_per_line);
    const std::uint64_t row_samples = width * static_cast<std::uint64_t>(p.samples_per_pixel);
    const std::uint64_t row_bits = row_samples * static_cast<std::uint64_t>(p.depth);
    const auto bpl = static_cast<std::uint64_t>(p.bytes_per_line);
    // Rounded up to whole bytes: 10 one-bit grey pixels need (10 + 7) / 8 = 2. This keeps the
    // reads below inside their row.
    if ((row_bits + 7) / 8 > bpl) {
        return make_unexpected(fmt::format("a line of {} bytes cannot hold {} pixels", bpl, width));
    }
    FrameSamples out;
    // 250 bytes at 100 per line give 2 lines; no bytes give an empty frame, not an error.
    const std::uint64_t lines = raw.size() / bpl;
    // The line count is tested first, which keeps the product after it within 64 bits.
    if (lines > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ||
        row_samples * lines > std::numeric_limits<std::size_t>::max() / 2) {
        return make_unexpected(std::string("frame too large"));
    }
    out.lines = static_cast<int>(lines);
    out.samples.resize(static_cast<std::size_t>(row_samples * lines));
    for (std::uint64_t y = 0; y < lines; ++y) {
        const std::uint8_t* row = raw.data() + y * bpl;
        std::uint8_t* dst = out.samples.data() + y * row_samples;
        for (std::uint64_t i = 0; i < row_samples; ++i) {
            if (p.depth == 8) {
                dst[i] = row[i];
            } else if (p.depth == 16) {
                std::uint16_t v;
                // Copied because the row may not be aligned for 16-bit access.
                std::memcpy(&v, row + 2 * i, 2);
                dst[i] = static_cast<std::uint8_t>(v >> 8);
            } else {  // depth 1
                // The leftmost sample is the highest bit: sample 10 is in byte 1, shifted right by
                // 5.
                const bool set = (row[i / 8] >> (7 - i % 8)) & 1;
                const bool grey = p.samples_per_pixel == 1;
                dst[i] = set ? (grey ? 0 : 255) : (grey ? 255 : 0);
            }
        }
    }
    return out;
}

}  // namespace quorvy::platform
