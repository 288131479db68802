/*
 * Builds the request paths that carry an id, a cursor or a number. Ids and cursors are encoded
 * before they enter the template, so a slash or an ampersand inside one cannot change the route or
 * add a parameter.
 */
#include "services/api_paths.h"

#include <fmt/format.h>

#include "utils/percent_encode.h"

namespace quorvy {
namespace api_paths {

std::string snapshot(const std::optional<std::string>& cursor, std::uint32_t limit) {
    // Tests presence, not content: an empty cursor still takes the second form.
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
    // The suffix goes in unencoded, so it must already be a valid path piece: id "a1" with "lock"
    // gives /desktop/files/a1/lock.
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
