/*
 * Builds keys by unifying separators before lower-casing, so "A/B" and "a\b" match.
 */
#include "sync/drive_keys.h"

#include <algorithm>

#include "utils/unicode_case.h"

namespace quorvy {

std::string drive_path_key(std::string_view path) {
    std::string text(path);
    std::replace(text.begin(), text.end(), '/', '\\');
    return unicode_lower(text);
}

}  // namespace quorvy
