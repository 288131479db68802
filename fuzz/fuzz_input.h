#pragma once
// The fuzzer's bytes as the readers take them.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvy::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A broken invariant the fuzzer must report as a crash.
[[noreturn]] inline void fail() {
    __builtin_trap();
}

}  // namespace quorvy::fuzz
