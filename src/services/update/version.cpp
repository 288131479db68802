/*
 * Parses and orders release versions and reads the version named in a signature's trusted comment.
 * A text is cut into numeric core and pre-release identifiers by `parse_release_version`, and
 * `compare_versions` ranks the results field by field. `is_newer_version` joins the two and treats
 * unreadable input as not newer. The functions share no state.
 */
#include "services/update/version.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace quorvy {
namespace {

bool is_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Refuses leading zeros, so "0" is read but "01" is not. A number too large for 64 bits makes
// `from_chars` report an error and is refused as well.
bool read_number(std::string_view text, std::uint64_t& out) {
    if (!is_digits(text) || (text.size() > 1 && text[0] == '0')) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// Keeps empty parts, so "1..2" gives "1", "" and "2" and the caller can reject the gap; an empty
// text gives one empty part. For the last part `at` is `npos`, and `substr` clamps the huge count
// to the end of the text.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto at = text.find(separator, start);
        parts.push_back(text.substr(start, at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

int compare_identifier(const std::string& a, const std::string& b) {
    const bool a_num = is_digits(a);
    const bool b_num = is_digits(b);
    if (a_num && b_num) {
        // The longer run of digits is the larger number, which ranks "9" below "10" without a
        // conversion that could overflow.
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    }
    if (a_num != b_num) return a_num ? -1 : 1;  // numeric identifiers sort first
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

Result<ReleaseVersion, std::string> parse_release_version(std::string_view text) {
    const std::string shown(text);
    if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
    // Build metadata goes first, so that a dash inside it is not taken for a pre-release:
    // "1.0.0+a-b" leaves "1.0.0".
    if (const auto plus = text.find('+'); plus != std::string_view::npos)
        text = text.substr(0, plus);
    std::string_view core = text;
    std::string_view pre;
    // Only the first dash separates, so "1.0.0-rc-1" has the single identifier "rc-1". A dash with
    // nothing after it is refused.
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        core = text.substr(0, dash);
        pre = text.substr(dash + 1);
        if (pre.empty()) return make_unexpected(fmt::format("Invalid version: {}", shown));
    }
    const auto parts = split(core, '.');
    ReleaseVersion version;
    if (parts.size() != 3 || !read_number(parts[0], version.major) ||
        !read_number(parts[1], version.minor) || !read_number(parts[2], version.patch)) {
        return make_unexpected(fmt::format("Invalid version: {}", shown));
    }
    if (!pre.empty()) {
        for (auto id : split(pre, '.')) {
            if (id.empty()) return make_unexpected(fmt::format("Invalid version: {}", shown));
            version.prerelease.emplace_back(id);
        }
    }
    return version;
}

int compare_versions(const ReleaseVersion& a, const ReleaseVersion& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    // A release ranks above its pre-releases.
    if (a.prerelease.empty() || b.prerelease.empty()) {
        if (a.prerelease.empty() == b.prerelease.empty()) return 0;
        return a.prerelease.empty() ? 1 : -1;
    }
    const auto n = std::min(a.prerelease.size(), b.prerelease.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (int c = compare_identifier(a.prerelease[i], b.prerelease[i]); c != 0) return c;
    }
    // When the shared identifiers are equal, the longer list wins: 1.0.0-alpha ranks below
    // 1.0.0-alpha.1.
    if (a.prerelease.size() == b.prerelease.size()) return 0;
    return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

bool is_newer_version(std::string_view offered, std::string_view running) {
    auto a = parse_release_version(offered);
    auto b = parse_release_version(running);
    return a && b && compare_versions(*a, *b) > 0;
}

std::optional<std::string> signed_version(std::string_view trusted_comment) {
    constexpr std::string_view kField = "version:";
    std::optional<std::string> found;
    std::size_t at = 0;
    while (at < trusted_comment.size()) {
        const auto end = trusted_comment.find_first_of(" \t", at);
        const auto field = trusted_comment.substr(
            at, end == std::string_view::npos ? std::string_view::npos : end - at);
        // Repeated separators give empty fields, which do not match and are passed over. The field
        // name must start the field, so "fileversion:1" does not count.
        if (field.substr(0, kField.size()) == kField) {
            if (found) return std::nullopt;  // two versions vouch for nothing
            found = std::string(field.substr(kField.size()));
        }
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    if (found && found->empty()) return std::nullopt;
    return found;
}

}  // namespace quorvy
