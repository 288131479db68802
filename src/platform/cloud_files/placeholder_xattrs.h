#pragma once
// How the FUSE backend keeps placeholder state with the files themselves, in user extended
// attributes, so that it survives the program and the mount:
//   user.quorvy.id     the identity bytes (present exactly on placeholders)
//   user.quorvy.state  "<hydrated><in_sync>:<logical size>", e.g. "01:1048576"
//   user.quorvy.pin    "1" on a file placeholder kept on this device (absent otherwise)
// A dehydrated file's own data is empty (size 0); the mount reports the logical size.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvy::cloud_files {

inline constexpr const char* kIdentityXattr = "user.quorvy.id";
inline constexpr const char* kStateXattr = "user.quorvy.state";
inline constexpr const char* kPinXattr = "user.quorvy.pin";
// The registration record of a sync root, kept on the root folder.
inline constexpr const char* kRegistrationXattr = "user.quorvy.syncroot";

struct StoredState {
    bool hydrated = false;
    bool in_sync = false;
    std::int64_t logical_size = 0;

    bool operator==(const StoredState&) const = default;
};

std::string encode_state(const StoredState& state);
std::optional<StoredState> decode_state(std::string_view text);

// Reads an attribute of `path` (not following a final symbolic link); none when it is missing.
// errno is kept for other failures (the result is then none too).
std::optional<std::string> read_xattr(const std::string& path, const char* name);
std::optional<std::string> read_xattr_fd(int fd, const char* name);
// 0 or an errno.
int write_xattr(const std::string& path, const char* name, std::string_view value);
int write_xattr_fd(int fd, const char* name, std::string_view value);

}  // namespace quorvy::cloud_files
