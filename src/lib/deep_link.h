#pragma once
// Deep links of the "quorvy" scheme and the command-line scan that parks a sign-in result.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/pending_auth.h"

namespace quorvy {

inline constexpr std::string_view kDeepLinkPrefix = "quorvy://";

// The link cut before its first "?", so that sign-in values never reach a log.
std::string redact_deep_link(std::string_view url);

// quorvy://auth/callback?code=...&state=... → the callback. Host and path must match exactly
// (no trailing "/", case-sensitive); the query is form-decoded ("+" is a blank, the last of a
// repeated name wins); empty values count as present.
std::optional<PendingAuthCallback> parse_auth_callback(std::string_view url);

// The same for a link of any scheme (the deep-link event does not look at the scheme).
std::optional<PendingAuthCallback> parse_sign_in_link(std::string_view url);

// For each argument that begins with "quorvy://": logs it (redacted) and, when it is a sign-in
// callback, writes it to `pending_file`. Every argument is looked at; the last callback wins.
// Arguments that are not valid UTF-8 are skipped.
void scan_command_line(const std::vector<std::string>& args,
                       const std::filesystem::path& pending_file);

}  // namespace quorvy
