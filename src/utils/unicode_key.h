#pragma once
// Comparison keys for names and paths that must match however their letters were written.
#include <string>
#include <string_view>

namespace quorvy {

// `text` in Unicode normalisation form C, then lower-cased by the full Unicode rules (ICU's
// root locale). Bytes that are not valid UTF-8 are kept as replacement characters.
std::string nfc_lower_key(std::string_view text);

}  // namespace quorvy
