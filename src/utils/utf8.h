#pragma once
// Checking and repairing UTF-8 text (ICU's decoder, so that every part of the program agrees on
// what is well-formed).
#include <string>
#include <string_view>

namespace quorvy {

// True when `text` is well-formed UTF-8: no stray or missing continuation bytes, no overlong
// forms, no surrogates, nothing past U+10FFFF. NUL is a character like any other.
bool is_valid_utf8(std::string_view text);

// `bytes` as UTF-8, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace quorvy
