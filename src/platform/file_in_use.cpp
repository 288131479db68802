#include "platform/file_in_use.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <string>

namespace quorvy::platform {
namespace {

bool all_digits(const char* name) {
    if (*name == '\0') return false;
    for (; *name != '\0'; ++name) {
        if (!std::isdigit(static_cast<unsigned char>(*name))) return false;
    }
    return true;
}

// Whether one of the descriptors of the process under `fd_dir` is the file (device, inode).
bool process_holds(const std::string& fd_dir, dev_t device, ino_t inode) {
    DIR* dir = ::opendir(fd_dir.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
        if (!all_digits(entry->d_name)) continue;
        struct stat target {};
        // stat follows the descriptor's link to the open file itself, even a renamed one.
        if (::stat((fd_dir + "/" + entry->d_name).c_str(), &target) != 0) continue;
        if (target.st_dev == device && target.st_ino == inode) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

}  // namespace

bool is_file_in_use(const std::filesystem::path& path) {
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return false;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return false;
    bool used = false;
    while (const dirent* entry = ::readdir(proc)) {
        if (!all_digits(entry->d_name)) continue;
        if (process_holds(std::string("/proc/") + entry->d_name + "/fd", file.st_dev,
                          file.st_ino)) {
            used = true;
            break;
        }
    }
    ::closedir(proc);
    return used;
}

}  // namespace quorvy::platform
