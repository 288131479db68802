#pragma once
// Percent-encoding of text put into addresses. Ids and cursors go in as one path segment or one
// query value, so that an id such as "../folders/x" or a cursor holding "&" or "+" can never
// re-target a request; ids and cursors made of letters, digits, "-", ".", "_", "~", ":" and "@"
// come out unchanged.
#include <string>
#include <string_view>

namespace quorvy {

// Every byte of `text` but A-Z a-z 0-9 - . _ ~ and those in `also_kept` as %XX (upper-case hex).
std::string percent_encode(std::string_view text, std::string_view also_kept = {});

// One path segment: everything but A-Z a-z 0-9 - . _ ~ : @ as %XX; a segment that is only "." or
// ".." has its dots encoded too.
std::string encode_path_segment(std::string_view value);
// One query value: everything but A-Z a-z 0-9 - . _ ~ : @ as %XX.
std::string encode_query_value(std::string_view value);

}  // namespace quorvy
