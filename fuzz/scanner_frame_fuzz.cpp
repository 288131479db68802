// A scanner's frame as its driver delivers it: the first bytes are the frame's parameters as the
// driver reports them, the rest its samples.
#include "fuzz_input.h"
#include "platform/scanner/sane_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvy::platform;
    if (size < 6) return 0;
    constexpr int kDepths[] = {1, 8, 16, 0, 4, 32};
    FrameParameters p;
    p.depth = kDepths[data[0] % 6];
    p.samples_per_pixel = (data[1] % 4) + 0;  // 0..3: the impossible ones too
    p.pixels_per_line = static_cast<int>(data[2]) - 16 + 256 * (data[3] % 4);
    p.bytes_per_line = static_cast<int>(data[4]) - 16 + 256 * (data[5] % 8);
    const std::span<const std::uint8_t> raw(data + 6, size - 6);
    auto frame = frame_to_8bit(raw, p);
    if (!frame) return 0;
    const auto expected = static_cast<std::size_t>(frame->lines) *
                          static_cast<std::size_t>(p.pixels_per_line) *
                          static_cast<std::size_t>(p.samples_per_pixel);
    if (frame->samples.size() != expected) quorvy::fuzz::fail();
    return 0;
}
