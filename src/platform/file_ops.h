#pragma once
// The file-system writes of the drive code, behind an interface so that tests can make any of
// them fail (the tests run as root, where permission tricks do not fail).
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "utils/result.h"

namespace quorvy {

// Whether a written file may take the place of what stands at its path.
enum class WriteMode { NoReplace, Replace };

// The name of the temporary file a write of `name` goes through:
// ".<name>.quorvy-part-<random number>", hidden from the watcher by its leading dot.
std::string temporary_name_for(std::string_view name);
// `temporary_name_for(target's name)` in the target's folder.
std::filesystem::path temporary_path_beside(const std::filesystem::path& target);
// Whether `name` has the form of temporary_name_for's names.
bool is_temporary_name(std::string_view name);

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
    // Puts a file holding `bytes` at `path`, the one way the program writes a new file: into
    // `temporary` (beside `path`, see temporary_path_beside), created exclusively and never
    // through a link, every write checked, flushed to disk, then renamed into place. NoReplace
    // fails with EEXIST when anything stands at `path`; Replace replaces a file or a link there
    // (the link itself, never its target). On failure the temporary file is gone and `path`
    // holds what it held. The caller names the temporary file so that it can hide it from the
    // watcher as well.
    virtual Result<void, std::error_code> write_file(const std::filesystem::path& path,
                                                     std::string_view bytes, WriteMode mode,
                                                     const std::filesystem::path& temporary) = 0;
    // The names in a folder, in the order the file system lists them ("." and ".." left out).
    virtual Result<std::vector<std::string>, std::error_code> list_directory(
        const std::filesystem::path& path) = 0;
    // Renames a file, link or folder, replacing a file (or an empty folder) at `to`; fails with
    // EXDEV across file systems.
    virtual Result<void, std::error_code> rename_replace(const std::filesystem::path& from,
                                                         const std::filesystem::path& to) = 0;
    // Copies a regular file (never through a link) over whatever file stands at `to`, keeping
    // its mode, its times and its user extended attributes (where placeholders keep their
    // state); a partial copy is removed.
    virtual Result<void, std::error_code> copy_file(const std::filesystem::path& from,
                                                    const std::filesystem::path& to) = 0;
    // Creates at `to` a symbolic link with the same target as the link `from`.
    virtual Result<void, std::error_code> copy_symlink(const std::filesystem::path& from,
                                                       const std::filesystem::path& to) = 0;
    // Gives the folder `to` the times and user extended attributes of the folder `from`.
    virtual Result<void, std::error_code> copy_folder_attributes(
        const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // Removes an empty folder; fails when it is not empty or missing.
    virtual Result<void, std::error_code> remove_empty_directory(
        const std::filesystem::path& path) = 0;
};

std::shared_ptr<FileOps> make_system_file_ops();

}  // namespace quorvy
