#pragma once
// A browser sign-in result parked until the interface takes it: pending_auth.json in the
// application data folder, holding {"code":"...","state":"..."}.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace quorvy {

struct PendingAuthCallback {
    std::string code;
    std::string state;
    bool operator==(const PendingAuthCallback&) const = default;
};

// Compact JSON with the keys code, state in that order. Never throws: bytes that are not UTF-8
// (which callers refuse before) would come out as U+FFFD.
std::string to_json_text(const PendingAuthCallback& callback);

// <roaming app data or ".">/com.quorvy.desktop/pending_auth.json; creates the folder (mode 0700)
// and ignores a failure to do so.
std::filesystem::path pending_auth_path();

// Writes the file as a new file (mode 0600, created beside it, never through a symbolic link)
// that then replaces `path` in one rename, after the folder has been checked to be the user's
// own and made private (0700). A code or state that is not UTF-8 is refused before anything is
// touched. Fails with the system's error text.
Result<void, std::string> write_pending_auth(const std::filesystem::path& path,
                                             const PendingAuthCallback& callback);

// The application folder under roaming application data (or "." when that cannot be resolved),
// created with mode 0700 when missing.
std::filesystem::path app_data_folder();

}  // namespace quorvy
