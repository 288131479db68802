#pragma once
// Full Unicode case mapping of UTF-8 text (ICU, root locale). Invalid sequences become U+FFFD.
#include <string>
#include <string_view>

namespace quorvy {

std::string unicode_lower(std::string_view utf8);
std::string unicode_upper(std::string_view utf8);

}  // namespace quorvy
