#include "services/api_paths.h"

#include <fmt/format.h>

namespace quorvy {
namespace {

bool keeps(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == ':' || c == '@';
}

std::string encode(std::string_view value, bool all_dots) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        if (keeps(c) && !(all_dots && c == '.')) {
            out += c;
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

}  // namespace

std::string encode_path_segment(std::string_view value) {
    // "." and ".." would be removed as dot segments by the client or the server.
    const bool dots_only = !value.empty() &&
                           value.find_first_not_of('.') == std::string_view::npos &&
                           value.size() <= 2;
    return encode(value, dots_only);
}

std::string encode_query_value(std::string_view value) {
    return encode(value, false);
}

namespace api_paths {

std::string snapshot(const std::optional<std::string>& cursor, std::uint32_t limit) {
    if (!cursor) return fmt::format("/desktop/sync/snapshot?limit={}", limit);
    return fmt::format("/desktop/sync/snapshot?cursor={}&limit={}", encode_query_value(*cursor),
                       limit);
}

std::string changes(std::string_view since) {
    return fmt::format("/desktop/sync/changes?since={}", encode_query_value(since));
}

std::string file(std::string_view id) {
    return fmt::format("/desktop/files/{}", encode_path_segment(id));
}

std::string file(std::string_view id, std::string_view suffix) {
    return fmt::format("/desktop/files/{}/{}", encode_path_segment(id), suffix);
}

std::string folder(std::string_view id) {
    return fmt::format("/desktop/folders/{}", encode_path_segment(id));
}

std::string folder(std::string_view id, std::string_view suffix) {
    return fmt::format("/desktop/folders/{}/{}", encode_path_segment(id), suffix);
}

std::string contacts(std::uint32_t page, std::uint32_t limit) {
    return fmt::format("/desktop/contacts?page={}&limit={}", page, limit);
}

}  // namespace api_paths
}  // namespace quorvy
