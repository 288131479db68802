#pragma once
// The file-system writes of the drive code, behind an interface so that tests can make any of
// them fail (the tests run as root, where permission tricks do not fail).
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include "utils/result.h"

namespace quorvy {

class FileOps {
  public:
    virtual ~FileOps() = default;
    // Creates the folder and its missing ancestors; an existing folder is success.
    virtual Result<void, std::error_code> create_directories(const std::filesystem::path& path) = 0;
    // Renames a file or folder; fails when `to` exists (no replacement).
    virtual Result<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                            const std::filesystem::path& to) = 0;
    // Removes a file, a link or a folder with everything below it; links are removed, never
    // followed. A missing path is success.
    virtual Result<void, std::error_code> remove_tree(const std::filesystem::path& path) = 0;
    // Removes one file or link; a missing path is success.
    virtual Result<void, std::error_code> remove_file(const std::filesystem::path& path) = 0;
    // Creates a new file with `bytes`; fails when anything exists at the path.
    virtual Result<void, std::error_code> write_new_file(const std::filesystem::path& path,
                                                         std::string_view bytes) = 0;
};

std::shared_ptr<FileOps> make_system_file_ops();

}  // namespace quorvy
