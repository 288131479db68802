#pragma once
// Drive-relative paths are stored with "\" separators (the form the database and the service
// use); these helpers convert them at the file-system boundary.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvy {

// "Contacts\Jane\a.pdf" → "Contacts/Jane/a.pdf" (a native relative path).
std::filesystem::path stored_to_relative_path(std::string_view stored);

// The native path of a stored drive-relative path below `drive_root`.
std::filesystem::path to_native_path(const std::filesystem::path& drive_root,
                                     std::string_view stored);

// The stored form of `native` relative to `drive_root`, or none when `native` is not below the
// root or a component holds a "\" (a name the stored form cannot represent).
std::optional<std::string> to_stored_path(const std::filesystem::path& drive_root,
                                          const std::filesystem::path& native);

// Joins stored components with "\".
std::string join_stored(std::string_view parent, std::string_view name);

}  // namespace quorvy
