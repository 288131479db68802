/*
 * Escapes text byte by byte for use in addresses; the segment and query forms share one set of
 * extra characters that stay as they are.
 */
#include "utils/percent_encode.h"

namespace quorvy {
namespace {

constexpr std::string_view kIdExtras = ":@";

// Spelled out as ranges, so the result does not depend on the locale.
bool unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

void append_escape(std::string& out, unsigned char byte) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    // The high half comes first: "/" is 0x2F and becomes %2F.
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
}

}  // namespace

std::string percent_encode(std::string_view text, std::string_view also_kept) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (unreserved(c) || also_kept.find(c) != std::string_view::npos) {
            out += c;
        } else {
            // The cast keeps bytes from 0x80 up from turning into negative table indexes where
            // char is signed.
            append_escape(out, static_cast<unsigned char>(c));
        }
    }
    return out;
}

std::string encode_path_segment(std::string_view value) {
    // "." and ".." would be removed as dot segments by the client or the server.
    const bool dots_only = !value.empty() && value.size() <= 2 &&
                           value.find_first_not_of('.') == std::string_view::npos;
    if (!dots_only) return percent_encode(value, kIdExtras);
    std::string out;
    // percent_encode would keep the dots, so they are escaped directly: ".." becomes %2E%2E.
    for (const char c : value) append_escape(out, static_cast<unsigned char>(c));
    return out;
}

std::string encode_query_value(std::string_view value) {
    return percent_encode(value, kIdExtras);
}

}  // namespace quorvy
