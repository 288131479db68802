/*
 * Carries out file operations through system calls and reports failures as error codes. write_file
 * fills a temporary file and renames it into place, so readers of the target see the old contents
 * or the complete new ones. copy_file brings along mode, user attributes and times, built from the
 * small helpers above the class. The functions at the end make names for temporary files next to
 * their target and recognise such names later.
 */
#include "platform/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>

namespace quorvy {
namespace {

// Must be called straight after the failing call, because a later one, even a cleanup close, may
// overwrite errno.
std::error_code last_error() {
    return {errno, std::generic_category()};
}

// Limits copying to the "user." namespace; names such as "security.selinux" belong to the system
// and are passed over.
bool is_user_attribute(const char* name) {
    return std::strncmp(name, "user.", 5) == 0;
}

// The names of the extended attributes of `path` itself (a link is not followed).
Result<std::vector<std::string>, std::error_code> attribute_names(
    const std::filesystem::path& path) {
    std::vector<char> names;
    for (;;) {
        // A null buffer of size 0 only asks for the size needed. The list can grow before the
        // second call, which then fails with ERANGE and sends the loop round again.
        const ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
        if (size < 0) {
            // A file system without extended attributes has none to keep.
            if (errno == ENOTSUP) return std::vector<std::string>{};
            return make_unexpected(last_error());
        }
        names.resize(static_cast<std::size_t>(size));
        const ssize_t got = ::llistxattr(path.c_str(), names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno != ERANGE) return make_unexpected(last_error());  // grew meanwhile: again
    }
    std::vector<std::string> out;
    // The kernel returns the names one after another, each ended by a NUL. For "user.a" and
    // "security.b" the first starts at 0 with length 6, the next at 7, and the walk ends at 18.
    for (std::size_t at = 0; at < names.size();) {
        const char* name = names.data() + at;
        const std::size_t length = std::strlen(name);
        if (is_user_attribute(name)) out.emplace_back(name, length);
        at += length + 1;
    }
    return out;
}

// Copies the user extended attributes of `from` onto `to` (neither link followed).
Result<void, std::error_code> copy_user_attributes(const std::filesystem::path& from,
                                                   const std::filesystem::path& to) {
    auto names = attribute_names(from);
    if (!names) return make_unexpected(names.error());
    std::vector<char> value;
    for (const auto& name : *names) {
        const ssize_t size = ::lgetxattr(from.c_str(), name.c_str(), nullptr, 0);
        if (size < 0) {
            // The attribute was listed a moment ago, so its absence is no failure: there is simply
            // nothing left to copy.
            if (errno == ENODATA) continue;  // removed meanwhile
            return make_unexpected(last_error());
        }
        value.resize(static_cast<std::size_t>(size));
        const ssize_t got = ::lgetxattr(from.c_str(), name.c_str(), value.data(), value.size());
        if (got < 0) return make_unexpected(last_error());
        // `got` is used instead of `size`, as the value may have shrunk between the two reads.
        // Attributes that only `to` has stay as they are.
        if (::lsetxattr(to.c_str(), name.c_str(), value.data(), static_cast<std::size_t>(got), 0) !=
            0)
            return make_unexpected(last_error());
    }
    return {};
}

// Gives `to` the access and modification times of `from` (neither link followed).
Result<void, std::error_code> copy_times(const std::filesystem::path& from,
                                         const std::filesystem::path& to) {
    // Has to run after the contents are written, since each write sets a new modification time.
    // lstat and AT_SYMLINK_NOFOLLOW keep both sides on the link itself.
    struct stat info {};
    if (::lstat(from.c_str(), &info) != 0) return make_unexpected(last_error());
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    if (::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        return make_unexpected(last_error());
    return {};
}

// Writes all of `bytes` to the open file `fd`.
Result<void, std::error_code> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // write may take only part of the data: if 4 of 10 bytes are accepted, the view shrinks to
        // the other 6 and the loop goes on. A signal before any byte was written gives EINTR and
        // is retried.
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_unexpected(last_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Writes all of `from` into `to`, both open file descriptors.
Result<void, std::error_code> copy_contents(int from, int to) {
    // Copies in pieces of up to 65536 bytes from the current offsets of both descriptors; a read
    // of 0 bytes is the end of the file.
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_unexpected(last_error());
        }
        if (n == 0) return {};
        if (auto written = write_all(to, std::string_view(buffer, static_cast<std::size_t>(n)));
            !written)
            return written;
    }
}

class SystemFileOps final : public FileOps {
  public:
    Result<void, std::error_code> create_directories(const std::filesystem::path& path) override {
        std::error_code ec;
        // A directory that already exists is not an error.
        std::filesystem::create_directories(path, ec);
        if (ec) return make_unexpected(ec);
        return {};
    }

    Result<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                    const std::filesystem::path& to) override {
        // The kernel checks for `to` and renames in one step. A separate check beforehand would
        // let another process create `to` in between and lose its file. An existing target gives
        // EEXIST.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
            return make_unexpected(last_error());
        return {};
    }

    Result<void, std::error_code> remove_tree(const std::filesystem::path& path) override {
        std::error_code ec;
        // A path that does not exist counts as removed, as it does in remove_file.
        std::filesystem::remove_all(path, ec);  // removes links, does not follow them
        if (ec) return make_unexpected(ec);
        return {};
    }

    Result<void, std::error_code> remove_file(const std::filesystem::path& path) override {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return make_unexpected(last_error());
        return {};
    }

    // `temporary` must not exist yet and must lie on the same file system as `path`, or the final
    // rename fails; temporary_path_beside gives such a path.
    Result<void, std::error_code> write_file(const std::filesystem::path& path,
                                             std::string_view bytes, WriteMode mode,
                                             const std::filesystem::path& temporary) override {
        const int fd =
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        // Returns without the unlink below: with O_EXCL the open also fails when the name is
        // taken, and that file belongs to someone else.
        if (fd < 0) return make_unexpected(last_error());
        auto written = write_all(fd, bytes);
        // The data reaches the disk before the name does, so that a crash never leaves a
        // short file under the target's name.
        if (written && ::fsync(fd) != 0) written = make_unexpected(last_error());
        // The descriptor is closed in every case, but a close error is kept only if nothing failed
        // earlier, so the caller gets the first cause.
        if (::close(fd) != 0 && written) written = make_unexpected(last_error());
        if (written) {
            // NoReplace fails with EEXIST when the target is there; the other mode puts the new
            // file in its place in one step.
            const int renamed = mode == WriteMode::NoReplace
                                    ? ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD,
                                                  path.c_str(), RENAME_NOREPLACE)
                                    : ::rename(temporary.c_str(), path.c_str());
            if (renamed != 0) written = make_unexpected(last_error());
        }
        // After a successful rename the temporary name no longer exists, so only failures need
        // this. The error was stored before, so unlink cannot change it.
        if (!written) ::unlink(temporary.c_str());
        return written;
    }

    Result<std::vector<std::string>, std::error_code> list_directory(
        const std::filesystem::path& path) override {
        DIR* dir = ::opendir(path.c_str());
        if (dir == nullptr) return make_unexpected(last_error());
        std::vector<std::string> names;
        for (;;) {
            // readdir returns null both at the end and on an error. Only errno tells them apart,
            // so it is cleared before each call.
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (entry == nullptr) {
                // Read before closedir, which may change errno. The value 0 means the end was
                // reached, and the names are returned in directory order, unsorted.
                const auto ec = last_error();
                ::closedir(dir);
                if (ec.value() != 0) return make_unexpected(ec);
                return names;
            }
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
        }
    }

    Result<void, std::error_code> rename_replace(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) override {
        // An existing file at `to` is replaced in one step, unlike in rename_no_replace.
        if (::rename(from.c_str(), to.c_str()) != 0) return make_unexpected(last_error());
        return {};
    }

    Result<void, std::error_code> copy_file(const std::filesystem::path& from,
                                            const std::filesystem::path& to) override {
        const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (in < 0) return make_unexpected(last_error());
        struct stat info {};
        // Asks the open descriptor, not the path, so the file checked is the one that gets copied
        // even if the name is given to another file meanwhile.
        const bool stated = ::fstat(in, &info) == 0;
        if (!stated || !S_ISREG(info.st_mode)) {
            // Only regular files are copied: a device or a pipe has no contents to keep.
            const auto ec =
                stated ? std::make_error_code(std::errc::invalid_argument) : last_error();
            ::close(in);
            return make_unexpected(ec);
        }
        // A link at the destination is never written through.
        const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                               info.st_mode & 07777);
        if (out < 0) {
            const auto ec = last_error();
            ::close(in);
            return make_unexpected(ec);
        }
        auto done = copy_contents(in, out);
        // The mode passed to open is reduced by the umask and ignored for an existing file. With
        // umask 022 a source of mode 0666 is created as 0644, and this call restores 0666.
        if (done && ::fchmod(out, info.st_mode & 07777) != 0) done = make_unexpected(last_error());
        ::close(in);
        if (::close(out) != 0 && done) done = make_unexpected(last_error());
        if (done) done = copy_user_attributes(from, to);
        // The last step, so that the writes above cannot replace the copied modification time.
        if (done) done = copy_times(from, to);
        // An incomplete copy is removed instead of staying under the destination's name.
        if (!done) ::unlink(to.c_str());
        return done;
    }

    Result<void, std::error_code> copy_symlink(const std::filesystem::path& from,
                                               const std::filesystem::path& to) override {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(from, ec);
        if (ec) return make_unexpected(ec);
        // The target text is copied unchanged and need not exist. A relative target such as "../x"
        // is then resolved from the new link's directory. An existing `to` is an error.
        if (::symlink(target.c_str(), to.c_str()) != 0) return make_unexpected(last_error());
        return {};
    }

    // Adding entries to a folder changes its modification time, so the copied times last only if
    // the folder has been filled before this call.
    Result<void, std::error_code> copy_folder_attributes(const std::filesystem::path& from,
                                                         const std::filesystem::path& to) override {
        if (auto copied = copy_user_attributes(from, to); !copied) return copied;
        return copy_times(from, to);
    }

    Result<void, std::error_code> remove_empty_directory(
        const std::filesystem::path& path) override {
        // rmdir refuses a directory that still has entries, so nothing inside can be lost. Unlike
        // in remove_file, a missing path is an error.
        if (::rmdir(path.c_str()) != 0) return make_unexpected(last_error());
        return {};
    }
};

constexpr std::string_view kTemporaryMark = ".quorvy-part-";

}  // namespace

std::string temporary_name_for(std::string_view name) {
    // One generator per thread needs no lock. Two names can still collide by chance; O_EXCL in
    // write_file then makes the write fail instead of sharing the file.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    // A name near the file system's limit still gets a temporary name that fits: the copy of
    // the name is cut short, at the start of a UTF-8 character.
    constexpr std::size_t kLongest = NAME_MAX - 1 - kTemporaryMark.size() - 9;
    // With NAME_MAX at 255 kLongest is 232: the leading dot takes 1 byte, the mark 13 and the
    // number up to 9.
    if (name.size() > kLongest) {
        // name[cut] is the first byte left out. If it continues a character, the cut moves back to
        // that character's start: for a two-byte character at 231 and 232, cut goes from 232 to
        // 231 and both bytes are dropped.
        std::size_t cut = kLongest;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name = name.substr(0, cut);
    }
    return "." + std::string(name) + std::string(kTemporaryMark) +
           std::to_string(random() % 1'000'000'000);
}

// The same directory means the same file system, which the rename in write_file needs. "/d/a.txt"
// may give "/d/.a.txt.quorvy-part-42".
std::filesystem::path temporary_path_beside(const std::filesystem::path& target) {
    return target.parent_path() / temporary_name_for(target.filename().string());
}

// Accepts what temporary_name_for builds. In ".a.txt.quorvy-part-42" the mark is found at 6 and
// the digits start at 19. The last mark counts, so a name that itself contains the mark still
// works. A mark at 0 is refused, because a built name has its own dot before it.
bool is_temporary_name(std::string_view name) {
    const auto mark = name.rfind(kTemporaryMark);
    if (name.empty() || name.front() != '.' || mark == std::string_view::npos || mark == 0)
        return false;
    const auto digits = name.substr(mark + kTemporaryMark.size());
    return !digits.empty() &&
           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::shared_ptr<FileOps> make_system_file_ops() {
    return std::make_shared<SystemFileOps>();
}

}  // namespace quorvy
