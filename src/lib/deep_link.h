#pragma once
// Deep links of the "quorvy" scheme and the command-line scan that parks a sign-in result.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/pending_auth.h"

namespace quorvy {

inline constexpr std::string_view kDeepLinkPrefix = "quorvy://";

// The link cut before its first "?", so that sign-in values never reach a log.
std::string redact_deep_link(std::string_view url);

// The longest deep link looked at, and the most links taken from one start or one event.
inline constexpr std::size_t kMaxDeepLinkBytes = 8 * 1024;
inline constexpr std::size_t kMaxDeepLinks = 16;

// quorvy://auth/callback?code=...&state=... → the callback. Host and path must match exactly
// (no trailing "/", case-sensitive); the query is form-decoded ("+" is a blank, the last of a
// repeated name wins); empty values count as present. A code or state that is not UTF-8 once
// decoded is refused with a log line; a link longer than kMaxDeepLinkBytes is no callback.
std::optional<PendingAuthCallback> parse_auth_callback(std::string_view url);

// The same for a link of any scheme (the deep-link event does not look at the scheme).
std::optional<PendingAuthCallback> parse_sign_in_link(std::string_view url);

// Where a list of arguments comes from; it names the log line of each link found.
enum class LinkArguments { command_line, second_start };

// The sign-in callbacks among `args`, in order. Each argument that is UTF-8 and begins with
// "quorvy://" is logged (cut before its "?") and parsed; at most kMaxDeepLinks links are looked
// at and a link longer than kMaxDeepLinkBytes is skipped, each with a warning.
std::vector<PendingAuthCallback> sign_in_links_in_arguments(const std::vector<std::string>& args,
                                                            LinkArguments source);

// The start's scan: writes each callback found to `pending_file` (the last one wins).
void scan_command_line(const std::vector<std::string>& args,
                       const std::filesystem::path& pending_file);

}  // namespace quorvy
