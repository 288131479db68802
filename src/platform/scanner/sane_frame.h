#pragma once
// The samples of one scanned frame as a SANE backend delivers them, made 8-bit. The frame's
// parameters come from the backend (a driver of unknown quality), so they are checked against
// each other and against the bytes received before any of them is trusted.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "utils/result.h"

namespace quorvy::platform {

struct FrameParameters {
    int depth = 8;              // bits per sample: 1, 8 or 16
    int samples_per_pixel = 1;  // 3 for an RGB frame, 1 for grey or one colour channel
    int pixels_per_line = 0;
    int bytes_per_line = 0;
};

struct FrameSamples {
    std::vector<std::uint8_t> samples;  // lines * pixels_per_line * samples_per_pixel
    int lines = 0;                      // whole lines received; a partial last line is dropped
};

// 16-bit samples keep their high byte (native byte order, as SANE sends them); 1-bit grey
// samples are black when set, 1-bit colour samples full intensity when set. Fails when the
// parameters are impossible (unknown depth, a line shorter than its pixels need, sizes that
// overflow).
Result<FrameSamples, std::string> frame_to_8bit(std::span<const std::uint8_t> raw,
                                                const FrameParameters& p);

}  // namespace quorvy::platform
