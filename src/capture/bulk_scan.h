#pragma once
// The listing of a folder chosen for bulk upload: its first-level sub-folders with every file
// below each of them (flattened, depth first in listing order) and the files directly in it.
// Only the listing's own data is used; no file is opened. Symbolic links and names beginning
// with "." are left out at every depth.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "capture/capture_records.h"
#include "utils/result.h"

namespace quorvy::capture {

struct FolderFiles {
    std::vector<ScannedFile> files;
    std::uint32_t subfolder_count = 0;
    std::uint64_t total_size = 0;
};

// "Path is not a directory: {}", "Failed to read directory: {}", "Failed to read entry: {}",
// or a nested folder's error; any error ends the whole scan.
Result<ScanResult, std::string> scan_directory(const std::string& path);

// "Failed to read directory {}: {}" (path, reason) or "Failed to read entry: {}".
Result<FolderFiles, std::string> collect_folder_files(const std::string& path);

}  // namespace quorvy::capture

namespace quorvy::capture {

// The canonical folder that `file` lies directly in, when `file` is a regular file (not a link)
// or missing (to fail at its read); none for anything else. The guard of every upload that the
// page names by path.
std::optional<std::filesystem::path> folder_of_file(const std::string& file);

// The folders the user chose for a bulk scan in this process. Bulk upload sends root files only
// when they are regular files lying directly in one of them, and re-scans only their
// sub-folders, so that a page cannot have an arbitrary local file uploaded by naming it as a
// root file or a folder of an assignment.
class ScannedFolderRegistry {
  public:
    void remember(const std::string& folder);
    // True when `file` lies directly inside a remembered folder and, when it exists, is a
    // regular file (not a link, not a folder).
    bool holds_root_file(const std::string& file) const;
    // True when `folder` is a sub-folder (not a link) lying directly inside a remembered folder,
    // as the scan listed them; a sub-folder deleted since passes, to fail at its re-scan.
    bool holds_folder(const std::string& folder) const;

  private:
    mutable std::mutex mutex_;
    std::set<std::string> folders_;  // canonical paths
};

}  // namespace quorvy::capture
