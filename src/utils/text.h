#pragma once
// Small text helpers that do not depend on the C locale: ASCII case folding for protocol names
// (header names, schemes, charsets, log levels), trimming white space, and cutting outside text
// down to a size that fits a log line or a message for the user. Header-only, so that the
// development service can use it too.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvy {

// A-Z to a-z; every other byte (UTF-8 sequences included) stays as it is.
constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}
inline std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

// Equal when A-Z and a-z are taken as the same letters.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// `text` without the ASCII white space (space, tab, CR, LF, form feed, vertical tab) at either end.
// Whether `text` holds a C0 control character or DEL (NUL, line breaks, escape sequences).
constexpr bool has_control_character(std::string_view text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

constexpr std::string_view trim(std::string_view text) {
    constexpr std::string_view kWhite = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(kWhite);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kWhite) - first + 1);
}

// `text` itself when it has at most `max_bytes` bytes; otherwise its first bytes, cut before a
// UTF-8 character that would not fit whole, followed by "…" (the mark is not counted).
inline std::string shorten_text(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    std::size_t end = max_bytes;
    // Back off over continuation bytes (10xxxxxx) to the start of the character that was cut.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end)) + "…";
}

}  // namespace quorvy
