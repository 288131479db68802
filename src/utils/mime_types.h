#pragma once
// The MIME type of a file from its name's extension, shared by every upload path (capture and
// the sync engine's queued uploads). Only the name is looked at, never the contents.
#include <string>
#include <string_view>

namespace quorvy {

inline constexpr std::string_view kOctetStream = "application/octet-stream";

// The type for the extension after the last "." of `file_name` (a full path works too), looked
// up without regard to ASCII letter case: "report.PDF" gives "application/pdf". A name without
// an extension, or an unknown extension, gives "application/octet-stream".
std::string guess_mime_type(std::string_view file_name);

// The same for an extension given without its dot ("pdf", "JPG").
std::string mime_type_for_extension(std::string_view extension);

}  // namespace quorvy
