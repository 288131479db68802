#pragma once
// Whether some process holds a file open: every process's open descriptors under /proc are
// compared with the file by device and inode. Processes whose descriptors cannot be read (other
// users' without privileges) are not seen.
#include <filesystem>

namespace quorvy::platform {

// False when the file cannot be reached (gone, unreadable) or nobody holds it open. Blocking:
// it walks /proc, so it belongs on a thread that may wait.
bool is_file_in_use(const std::filesystem::path& path);

}  // namespace quorvy::platform
