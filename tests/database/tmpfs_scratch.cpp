// SQLite syncs the disk after every statement outside a transaction, and opening a database
// runs a few dozen of them; on a busy disk that costs seconds per test. The test databases are
// throwaway, so this program keeps its temporary folders on memory-backed /dev/shm when the
// machine has one (they are still real files opened through the real code).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace {

const bool kScratchOnTmpfs = [] {
    std::error_code ec;
    if (std::getenv("TMPDIR") == nullptr && std::filesystem::is_directory("/dev/shm", ec) &&
        ::access("/dev/shm", W_OK) == 0) {
        ::setenv("TMPDIR", "/dev/shm", 0);
        return true;
    }
    return false;
}();

}  // namespace
