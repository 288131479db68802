/*
 * Turns names from the server into single path components and compares names found on disk with
 * known ones. A raw name has its unsafe characters replaced, its ends trimmed, device names
 * prefixed and its length cut, in that order, because each step relies on the one before.
 * Comparison goes through a lower-cased key, so the sets passed in must hold such keys and not
 * plain names. The disk checks look at entries themselves and do not follow links.
 */
#include "sync/tree/names.h"

#include <algorithm>
#include <array>

#include "utils/text.h"
#include "utils/unicode_case.h"
#include "utils/utf8.h"

namespace quorvy {
namespace {

// Kept in upper case, because is_device_name compares them with an upper-cased name.
constexpr std::array<std::string_view, 22> kDeviceNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

bool is_reserved_ascii(unsigned char c) {
    switch (c) {
        case '<':
        case '>':
        case ':':
        case '"':
        case '/':
        case '\\':
        case '|':
        case '?':
        case '*':
            return true;
        default:
            return c < 32 || c == 127;
    }
}

// Replaces reserved and control characters (C0, DEL and the C1 range U+0080..U+009F, which is
// C2 80..C2 9F in UTF-8) by "_", one for one. Invalid UTF-8 bytes become "_" as well.
std::string replace_reserved(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    std::size_t i = 0;
    while (i < name.size()) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            out.push_back(is_reserved_ascii(c) ? '_' : static_cast<char>(c));
            ++i;
            continue;
        }
        // The lead byte gives the expected length. A stray continuation byte (80..BF) gets length
        // 1 and then fails the validity check.
        std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (i + len > name.size() || !is_valid_utf8(name.substr(i, len))) {
            out.push_back('_');
            // Moves on by one byte only, so a valid character after a broken sequence is kept: E2
            // 82 followed by "a" gives "__a".
            ++i;
            continue;
        }
        // Reading the next byte is in range, since a valid sequence starting with C2 has two
        // bytes. C2 85 becomes one "_", while C2 A0 is kept.
        if (c == 0xC2 && static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
            out.push_back('_');
        } else {
            out.append(name.substr(i, len));
        }
        i += len;
    }
    return out;
}

// The result points into the caller's text, which must outlive it.
std::string_view trim_dots_spaces(std::string_view s) {
    while (!s.empty() && (s.front() == '.' || s.front() == ' ')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
    return s;
}

// Matches a device name alone or followed by a dot, in any case: "nul.txt" becomes "NUL.TXT",
// whose fourth character is the dot, so it matches; "null" does not.
bool is_device_name(std::string_view text) {
    const std::string upper = unicode_upper(text);
    for (auto device : kDeviceNames) {
        if (upper == device) return true;
        if (upper.size() > device.size() && upper.compare(0, device.size(), device) == 0 &&
            upper[device.size()] == '.')
            return true;
    }
    return false;
}

// Cuts at most `limit` bytes without splitting a UTF-8 sequence.
std::string cut_utf8(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // Steps back while the first byte to be cut is a continuation byte. With limit 240 and a
    // three-byte character at 239..241, byte 240 is a continuation, so the cut falls at 239 and
    // drops the whole character.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

}  // namespace

std::string sanitize_path_component(std::string_view name) {
    const std::string replaced = replace_reserved(name);
    // Trimming comes before the device check so that " con " is seen as "con" and becomes "_con".
    // The view needs `replaced` to stay alive until it is copied here.
    std::string result(trim_dots_spaces(replaced));
    if (!result.empty() && is_device_name(result)) result = "_" + result;
    // Cut after the prefix is added, so the "_" counts towards the limit.
    result = cut_utf8(std::move(result), kMaxComponentBytes);
    if (result.empty()) return "Untitled";
    return result;
}

std::string contact_folder_name(const RemoteContact& contact) {
    std::string taken;
    if (contact.type && *contact.type == "business") {
        taken = contact.business_name && !contact.business_name->empty() ? *contact.business_name
                                                                         : contact.first_name;
    } else if (contact.first_name == contact.last_name) {
        // Equal names are used once: "Ann" and "Ann" give "Ann". Two empty names also come here
        // and end in the id below.
        taken = contact.first_name;
    } else {
        const std::string full = contact.first_name + " " + contact.last_name;
        // Trimming removes the joining space when one part is empty: "" and "Lee" give "Lee".
        taken = std::string(trim(full));
    }
    return taken.empty() ? contact.id : taken;
}

std::string name_key(std::string_view name) {
    return unicode_lower(name);
}

std::optional<std::vector<std::string>> list_subdirectory_names(
    const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    // Lets callers tell a folder that cannot be opened from one without sub-folders, which gives
    // an empty list.
    if (ec) return std::nullopt;
    std::vector<std::string> names;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code entry_ec;
        const auto status = it->symlink_status(entry_ec);
        if (entry_ec || !std::filesystem::is_directory(status)) continue;
        std::string name = it->path().filename().string();
        if (!is_valid_utf8(name)) continue;
        names.push_back(std::move(name));
    }
    return names;
}

bool entry_exists(const std::filesystem::path& path) {
    std::error_code ec;
    // A link counts even when its target is missing, since its name is taken all the same.
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

bool is_foreign_name(std::string_view name, const std::unordered_set<std::string>& first,
                     const std::unordered_set<std::string>& second) {
    const std::string key = name_key(name);
    return !first.contains(key) && !second.contains(key);
}

std::optional<std::string> first_foreign_name(const std::vector<std::string>& names,
                                              const std::unordered_set<std::string>& first,
                                              const std::unordered_set<std::string>& second) {
    // Listing order decides which name is answered; an empty list has no foreign name.
    for (const auto& name : names) {
        if (is_foreign_name(name, first, second)) return name;
    }
    return std::nullopt;
}

}  // namespace quorvy
