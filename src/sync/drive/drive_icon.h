#pragma once
// The drive icon kept with the sync root's registration: an icon file with 32-bit images of
// 32, 16, 24, 48, 64 and 256 pixels square, drawn here (a blue folder-like tile).
#include <cstdint>
#include <vector>

namespace quorvy {

std::vector<std::uint8_t> drive_icon_bytes();

}  // namespace quorvy
