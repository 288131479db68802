#pragma once
// The MIME type of a file from its extension (a built-in table; the contents are not read).
#include <string>
#include <string_view>

namespace quorvy {

// The type for the extension of `file_name` (case-insensitive), or "application/octet-stream"
// when there is none or it is unknown.
std::string guess_mime_type(std::string_view file_name);

}  // namespace quorvy
