#pragma once
// The update server's latest.json:
//
//   {"version": "0.2.0", "notes": "Markdown", "pub_date": "2026-12-01T00:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../quorvy-desktop",
//                                   "signature": "<base64 of the minisign signature file>"}}}
//
// "notes" and "pub_date" may be absent or null; the package is the program file itself.
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace quorvy {

// The platform key of this build.
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

struct UpdateManifest {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;  // the signature file's text (decoded)
};

Result<UpdateManifest, std::string> parse_update_manifest(std::string_view text,
                                                          std::string_view platform);

}  // namespace quorvy
