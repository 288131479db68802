#pragma once
// Keys under which drive paths are compared case-insensitively: every "/" turned into "\", then
// lower-cased (full Unicode case mapping; invalid UTF-8 is replaced, never rejected).
#include <string>
#include <string_view>

namespace quorvy {

// "Contacts/Jane/A.PDF" → "contacts\jane\a.pdf".
std::string drive_path_key(std::string_view path);

}  // namespace quorvy
