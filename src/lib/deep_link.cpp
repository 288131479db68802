/*
 * Finds sign-in links among program arguments and turns them into a code and state pair. Arguments
 * pass the UTF-8, prefix, count and size checks before a link is parsed, and the values are
 * checked again after decoding. The command-line scan then writes the resulting pairs to the
 * pending file, while other callers can take the list itself. Log lines about a link show it
 * without its query, which is where the code and state travel.
 */
#include "lib/deep_link.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "utils/logger.h"
#include "utils/text.h"
#include "utils/utf8.h"

namespace quorvy {
namespace {

constexpr auto log = target_logger<"quorvy_desktop_lib::lib">;

// Returns -1 for a character that is not a hex digit; form_decode relies on this to tell a real
// escape from a stray percent sign.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// application/x-www-form-urlencoded decoding; a malformed escape is kept as it stands.
std::string form_decode(std::string_view in) {
    // For example, "a%2Bb+c" becomes "a+b c": 2 * 16 + 11 is 43, the plus sign, and the bare plus
    // turns into a space. A "%4" at the end lacks its second digit and is copied unchanged.
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 &&
                   hex_value(in[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string redact_deep_link(std::string_view url) {
    // Without a question mark, find returns npos and the whole link is kept.
    return std::string(url.substr(0, url.find('?')));
}

// Adds the exact, case-sensitive prefix test; parse_sign_in_link itself accepts other schemes too.
std::optional<PendingAuthCallback> parse_auth_callback(std::string_view url) {
    if (url.substr(0, kDeepLinkPrefix.size()) != kDeepLinkPrefix) return std::nullopt;
    return parse_sign_in_link(url);
}

std::optional<PendingAuthCallback> parse_sign_in_link(std::string_view url) {
    if (url.size() > kMaxDeepLinkBytes) return std::nullopt;
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
    for (char c : url.substr(0, scheme_end)) {
        const bool ok =
            std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        if (!ok) return std::nullopt;
    }
    std::string_view rest = url.substr(scheme_end + 3);
    // The fragment is cut before the query is sought, so a question mark after the hash does not
    // start a query.
    if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
        rest = rest.substr(0, hash);
    }
    std::string_view query;
    if (const size_t q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    const std::string_view path =
        slash == std::string_view::npos ? std::string_view("") : rest.substr(slash);
    // User information goes before the port is split off, since it may contain a colon itself:
    // "u:p@auth:80" becomes "auth:80", then "auth".
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
        const std::string_view port = authority.substr(colon + 1);
        for (char c : port) {
            if (c < '0' || c > '9') return std::nullopt;  // not a URL
        }
        authority = authority.substr(0, colon);
    }
    // The comparison is exact, so "/callback/" or "Auth" is refused.
    if (authority != "auth" || path != "/callback") return std::nullopt;

    std::map<std::string, std::string, std::less<>> params;
    while (!query.empty()) {
        // Clamping to the size handles the last pair, which has no ampersand. With
        // "code=a&state=b", amp is 6 and 7 characters go; then amp is 7, the full remaining
        // length, and the query becomes empty, ending the loop.
        const size_t amp = std::min(query.find('&'), query.size());
        const std::string_view pair = query.substr(0, amp);
        query.remove_prefix(std::min(amp + 1, query.size()));
        if (pair.empty()) continue;
        // Only the first equals sign splits, so a value may contain more of them. A pair without
        // one is a name with an empty value.
        const size_t eq = pair.find('=');
        std::string name = form_decode(pair.substr(0, eq));
        std::string value =
            eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        // When a name is repeated, the last value wins.
        params[std::move(name)] = std::move(value);
    }
    const auto code = params.find("code");
    const auto state = params.find("state");
    // Both names must be present, though an empty value passes this test.
    if (code == params.end() || state == params.end()) return std::nullopt;
    // Checked after decoding, because percent escapes can produce bytes that the raw link did not
    // show.
    if (!is_valid_utf8(code->second) || !is_valid_utf8(state->second)) {
        log()->warn("Refused a sign-in link whose code or state is not valid UTF-8");
        return std::nullopt;
    }
    // NUL, line breaks and escape sequences have no place in a code or state and would travel on
    // into pending_auth.json, the log and the page.
    if (has_control_character(code->second) || has_control_character(state->second)) {
        log()->warn("Refused a sign-in link whose code or state holds control characters");
        return std::nullopt;
    }
    return PendingAuthCallback{code->second, state->second};
}

std::vector<PendingAuthCallback> sign_in_links_in_arguments(const std::vector<std::string>& args,
                                                            LinkArguments source) {
    std::vector<PendingAuthCallback> found;
    std::size_t links = 0;
    std::size_t ignored = 0;
    for (const auto& arg : args) {
        if (!is_valid_utf8(arg)) continue;
        if (arg.rfind(kDeepLinkPrefix, 0) != 0) continue;
        // Counted before the size check and the parse, so a link that is later dropped still uses
        // up one of the kMaxDeepLinks places. The excess gets a single warning after the loop.
        if (++links > kMaxDeepLinks) {
            ++ignored;
            continue;
        }
        if (arg.size() > kMaxDeepLinkBytes) {
            log()->warn("Ignored a deep link of {} bytes (at most {} are read)", arg.size(),
                        kMaxDeepLinkBytes);
            continue;
        }
        // The source changes only the log wording, not which links are accepted.
        if (source == LinkArguments::command_line) {
            log()->info("Detected deep link URL in CLI args: {}", redact_deep_link(arg));
        } else {
            log()->info("Deep link URL from single-instance: {}", redact_deep_link(arg));
        }
        if (auto callback = parse_auth_callback(arg)) found.push_back(std::move(*callback));
    }
    if (ignored > 0) {
        log()->warn("Ignored {} deep links beyond the first {}", ignored, kMaxDeepLinks);
    }
    return found;
}

void scan_command_line(const std::vector<std::string>& args,
                       const std::filesystem::path& pending_file) {
    // Callbacks are written in argument order, all to the same path. A failed write is logged and
    // the loop goes on; the caller is not told.
    for (const auto& callback : sign_in_links_in_arguments(args, LinkArguments::command_line)) {
        if (auto written = write_pending_auth(pending_file, callback); written) {
            log()->info("Pre-init: wrote pending auth to {}", pending_file.string());
        } else {
            log()->error("Pre-init: failed to write pending auth: {}", written.error());
        }
    }
}

}  // namespace quorvy
