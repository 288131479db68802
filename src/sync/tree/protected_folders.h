#pragma once
// Local repair of the drive's protected folders: the root containers "Contacts" and
// "Companies" and the category folders directly inside them mirror the server's contact and
// company list and are never changed on the server from here. Whatever happens to them in the
// drive is undone on the local disk only; nothing is queued for the server.
//
// Every operation reads the drive root from the setting drive_folder_path (the root given in
// the context is not used); none returns an error: failures are logged or ignored.
#include <filesystem>
#include <optional>
#include <string_view>

#include "sync/tree/folder_structure_context.h"

namespace quorvy {

// The text without trailing "\" and "/" is "Contacts" or "Companies" (case-sensitive).
bool is_root_container_path(std::string_view relative_path);
// Exactly two components ("\" or "/" separated, empty pieces ignored), the first a container.
bool is_category_folder_path(std::string_view relative_path);

// Recreates the folder and everything the database knows below it: folders, and files as
// placeholders (or nothing for a file when on-demand files are not in use); rows below it that
// are not "synced" become "synced".
void restore_vetoed_subtree(const FolderStructure& base, std::string_view relative_path);

// The first folder of the container of `relative_path` that has no row: taken to be the new
// name of a vanished category folder.
std::optional<std::filesystem::path> find_renamed_category_folder(const FolderStructure& base,
                                                                  std::string_view relative_path);

// A vanished category folder: renamed back from the folder found above, else restored.
void put_back_category_folder(const FolderStructure& base, std::string_view relative_path);

// An unknown folder created directly inside a root container (`path` absolute, `relative_path`
// drive-relative): renamed to the first category folder of that container missing on disk, else
// removed as a duplicate when it holds nothing the program does not track. Falls back to the
// default drive folder when the setting is missing.
void revert_category_rename(const FolderStructure& base, const std::filesystem::path& path,
                            std::string_view relative_path);

// A deleted root container (recreated read-only) or category folder, recreated empty.
void recreate_root_container(const FolderStructure& base, const std::filesystem::path& path,
                             std::string_view relative_path);
void recreate_category_folder(const FolderStructure& base, const std::filesystem::path& path,
                              std::string_view relative_path);

}  // namespace quorvy
