/*
 * Turns placeholder state into short text and back, and moves raw attribute values to and from
 * files by path or descriptor. Both readers share one retry loop, while the writers return errno
 * directly; parsing is left to the caller.
 */
#include "platform/cloud_files/placeholder_xattrs.h"

#include <sys/xattr.h>

#include <cerrno>
#include <charconv>

namespace quorvy::cloud_files {
namespace {

template <class Get>
std::optional<std::string> read_with(Get get) {
    // A value of up to 256 bytes takes one call. ERANGE means it is longer, so its size is asked
    // and the read repeated; it can grow in between, hence several attempts.
    std::string value(256, '\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        const auto n = get(value.data(), value.size());
        if (n >= 0) {
            value.resize(static_cast<std::size_t>(n));
            return value;
        }
        if (errno != ERANGE) return std::nullopt;
        const auto need = get(nullptr, 0);
        if (need < 0) return std::nullopt;
        // The extra byte keeps the size above zero, because a zero size asks for the length
        // instead of the value.
        value.resize(static_cast<std::size_t>(need) + 1);
    }
    return std::nullopt;
}

}  // namespace

// Hydrated, not in sync and 4096 bytes gives "10:4096".
std::string encode_state(const StoredState& state) {
    std::string out;
    out += state.hydrated ? '1' : '0';
    out += state.in_sync ? '1' : '0';
    out += ':';
    out += std::to_string(state.logical_size);
    return out;
}

std::optional<StoredState> decode_state(std::string_view text) {
    if (text.size() < 4 || text[2] != ':') return std::nullopt;
    if ((text[0] != '0' && text[0] != '1') || (text[1] != '0' && text[1] != '1')) {
        return std::nullopt;
    }
    StoredState state{text[0] == '1', text[1] == '1', 0};
    const auto digits = text.substr(3);
    const auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), state.logical_size);
    // Rejects overflow, trailing characters ("01:12x") and negative sizes ("01:-5").
    if (ec != std::errc() || end != digits.data() + digits.size() || state.logical_size < 0) {
        return std::nullopt;
    }
    return state;
}

std::optional<std::string> read_xattr(const std::string& path, const char* name) {
    return read_with(
        [&](char* buf, std::size_t size) { return ::lgetxattr(path.c_str(), name, buf, size); });
}

std::optional<std::string> read_xattr_fd(int fd, const char* name) {
    return read_with([&](char* buf, std::size_t size) { return ::fgetxattr(fd, name, buf, size); });
}

// Flags of 0 create the attribute or replace an existing one.
int write_xattr(const std::string& path, const char* name, std::string_view value) {
    return ::lsetxattr(path.c_str(), name, value.data(), value.size(), 0) == 0 ? 0 : errno;
}

int write_xattr_fd(int fd, const char* name, std::string_view value) {
    return ::fsetxattr(fd, name, value.data(), value.size(), 0) == 0 ? 0 : errno;
}

}  // namespace quorvy::cloud_files
