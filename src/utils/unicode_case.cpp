/*
 * Changes the case of UTF-8 text by two routes: pure ASCII goes through the byte helpers, anything
 * else is decoded to UTF-16, mapped by ICU and encoded again. The root locale keeps the result
 * independent of the user's language settings.
 */
#include "utils/unicode_case.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "utils/text.h"

namespace quorvy {
namespace {

bool is_ascii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

std::string unicode_lower(std::string_view utf8) {
    // ASCII text (most names) maps byte by byte; ICU only for the rest.
    if (is_ascii(utf8)) return ascii_lower(utf8);
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::string unicode_upper(std::string_view utf8) {
    if (is_ascii(utf8)) return ascii_upper(utf8);
    std::string out;
    // The result can be longer than the input: "ß" becomes "SS".
    icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())))
        .toUpper(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

}  // namespace quorvy
