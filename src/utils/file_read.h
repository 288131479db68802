#pragma once
// The one way an upload reads a local file: through one descriptor that was checked to be a
// regular file, every read checked, so that a failure part-way is an error and never a shorter
// upload.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace quorvy {

// What stands at `path` (the entry itself, never a link's target) when it is something the
// drive never reads: "a symbolic link", "a named pipe", "a socket" or "a device". None for a
// regular file, a folder, or nothing at all.
std::optional<std::string_view> unreadable_entry_kind(const std::filesystem::path& path);

// "<name> is a symbolic link: links are not synced" (and the like for the other kinds).
std::string not_synced_text(std::string_view name, std::string_view kind);

// Everything from the descriptor's position to its end; reads interrupted by a signal are
// retried, any other failed read is the system's text.
Result<std::string, std::string> read_descriptor(int fd);

// The whole regular file at `path`: opened without following a link and without waiting (a
// named pipe never blocks), then checked to be a regular file before anything is read. A link
// answers "is a symbolic link", another non-regular entry "not a regular file" ("Is a
// directory" for a folder), a failed open or read the system's text.
Result<std::string, std::string> read_regular_file(const std::filesystem::path& path);

}  // namespace quorvy
