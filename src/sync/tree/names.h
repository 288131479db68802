#pragma once
// How server names become names in the drive: one safe path component per name, a contact's
// folder name, and the listing rules the folder sweeps use to tell their folders from others.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "services/api_types.h"

namespace quorvy {

inline constexpr std::size_t kMaxComponentBytes = 240;

// A non-empty component without reserved or control characters, not starting or ending with
// "." or a space, never a device name, at most 240 bytes of valid UTF-8; never ".", ".." or a
// name with "/" or "\".
std::string sanitize_path_component(std::string_view name);

// The display name a contact's folder is made from (not yet sanitised).
std::string contact_folder_name(const RemoteContact& contact);

// The lower-cased key by which two drive names count as the same (full Unicode lower case).
std::string name_key(std::string_view name);

// The names of the real sub-folders of `folder` in listing order: no links, no names that are
// not valid UTF-8; unreadable entries are skipped. None when the folder cannot be listed.
std::optional<std::vector<std::string>> list_subdirectory_names(
    const std::filesystem::path& folder);

// Whether anything (a link included) stands at `path`.
bool entry_exists(const std::filesystem::path& path);

// True when `name`'s key is in neither set (the sets hold keys).
bool is_foreign_name(std::string_view name, const std::unordered_set<std::string>& first,
                     const std::unordered_set<std::string>& second);
std::optional<std::string> first_foreign_name(const std::vector<std::string>& names,
                                              const std::unordered_set<std::string>& first,
                                              const std::unordered_set<std::string>& second);

}  // namespace quorvy
