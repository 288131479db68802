/*
 * Reads whole local files for callers that must get all the bytes or an error, and names the kinds
 * of entry that are left out. read_regular_file opens first, checks the open descriptor, and only
 * then hands it to read_descriptor, which can also be used alone.
 */
#include "utils/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/unique_fd.h"

namespace quorvy {

std::optional<std::string_view> unreadable_entry_kind(const std::filesystem::path& path) {
    struct stat info {};
    // A failed lstat also answers none, so none does not prove that the entry exists.
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    switch (info.st_mode & S_IFMT) {
        case S_IFLNK:
            return "a symbolic link";
        case S_IFIFO:
            return "a named pipe";
        case S_IFSOCK:
            return "a socket";
        case S_IFCHR:
        case S_IFBLK:
            return "a device";
        default:
            return std::nullopt;
    }
}

std::string not_synced_text(std::string_view name, std::string_view kind) {
    // "a named pipe" -> "named pipes"; links are called links.
    const std::string plural = kind == "a symbolic link"
                                   ? std::string("links")
                                   : std::string(kind.substr(kind.find(' ') + 1)) + "s";
    return std::string(name) + " is " + std::string(kind) + ": " + plural + " are not synced";
}

Result<std::string, std::string> read_descriptor(int fd) {
    std::string bytes;
    char buffer[64 * 1024];
    for (;;) {
        // A read may return fewer bytes than asked for, so only 0 counts as the end.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return bytes;
        if (n < 0) {
            if (errno == EINTR) continue;
            // What was read so far is discarded with the error.
            return make_unexpected(std::string(std::strerror(errno)));
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

Result<std::string, std::string> read_regular_file(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a named pipe for reading would otherwise wait for a writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        // With O_NOFOLLOW, opening a link fails with ELOOP.
        if (errno == ELOOP) return make_unexpected(std::string("is a symbolic link"));
        return make_unexpected(std::string(std::strerror(errno)));
    }
    struct stat info {};
    // Asks the descriptor and not the path, so the answer holds for the very file that is read,
    // even if the entry is replaced meanwhile.
    if (::fstat(fd.get(), &info) != 0) return make_unexpected(std::string(std::strerror(errno)));
    // A folder can be opened read-only, so it has to be caught here.
    if (S_ISDIR(info.st_mode)) return make_unexpected(std::string(std::strerror(EISDIR)));
    if (!S_ISREG(info.st_mode)) return make_unexpected(std::string("not a regular file"));
    // A regular file never waits, but a file system may still honour the flag: read normally.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return read_descriptor(fd.get());
}

}  // namespace quorvy
