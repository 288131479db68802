/*
 * Writes a sign-in result to disk so that a reader finds either the old file or the complete new
 * one. The folder is opened and checked first, and its descriptor then anchors the later steps:
 * the temporary file is created, renamed and, on failure, unlinked relative to it. Swapping the
 * folder's path in between therefore cannot redirect the write.
 */
#include "app/pending_auth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>

#include "platform/known_folders.h"
#include "utils/unique_fd.h"
#include "utils/utf8.h"

namespace quorvy {
namespace {

std::string errno_text() {
    return std::strerror(errno);
}

// The folder opened without following a symbolic link, checked to be a folder of this user,
// and made private.
Result<int, std::string> open_private_folder(const std::filesystem::path& dir) {
    // A file name without a folder has an empty parent path, which stands for the current
    // directory.
    const int fd =
        ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return make_unexpected(fmt::format("{}: {}", dir.string(), errno_text()));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // The text is taken before close, which may overwrite errno.
        const std::string err = errno_text();
        ::close(fd);
        return make_unexpected(err);
    }
    if (st.st_uid != ::geteuid()) {
        ::close(fd);
        return make_unexpected(fmt::format("{} belongs to another user", dir.string()));
    }
    // A folder with mode 0755, for example, is narrowed to 0700; one that already has 0700 is left
    // untouched.
    if ((st.st_mode & 0777) != 0700 && ::fchmod(fd, 0700) != 0) {
        const std::string err = errno_text();
        ::close(fd);
        return make_unexpected(err);
    }
    return fd;
}

std::string temp_name(const std::filesystem::path& target) {
    // The process id and the counter keep names apart between processes and calls; the salt helps
    // when a process id is reused.
    static std::atomic<unsigned> counter{0};
    static const unsigned salt = std::random_device{}();
    return fmt::format(".{}.{}-{}-{:08x}.tmp", target.filename().string(), ::getpid(),
                       counter.fetch_add(1), salt);
}

}  // namespace

std::string to_json_text(const PendingAuthCallback& callback) {
    nlohmann::ordered_json j;
    j["code"] = callback.code;
    j["state"] = callback.state;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::filesystem::path app_data_folder() {
    const auto base = platform::roaming_app_data_dir().value_or(".");
    const auto dir = base / platform::kAppIdentifier;
    std::error_code ec;
    // Only the parents are created with default permissions; the last folder is left to mkdir,
    // which can set its mode at creation.
    std::filesystem::create_directories(base, ec);
    (void)::mkdir(dir.c_str(), 0700);  // a failure shows when the folder is used
    return dir;
}

std::filesystem::path pending_auth_path() {
    return app_data_folder() / "pending_auth.json";
}

Result<void, std::string> write_pending_auth(const std::filesystem::path& path,
                                             const PendingAuthCallback& callback) {
    // Without this check to_json_text would replace the bad bytes and a different code would be
    // stored.
    if (!is_valid_utf8(callback.code) || !is_valid_utf8(callback.state)) {
        return make_unexpected(std::string("The sign-in result is not valid UTF-8"));
    }
    const std::string text = to_json_text(callback);
    const std::string name = path.filename().string();

    auto opened = open_private_folder(path.parent_path());
    if (!opened) return make_unexpected(opened.error());
    UniqueFd dir(*opened);

    std::string temp;
    int file = -1;
    for (int attempt = 0; attempt < 16 && file < 0; ++attempt) {
        temp = temp_name(path);
        file = ::openat(dir.get(), temp.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Only a name that is already taken is worth another attempt; other errors would come
        // back.
        if (file < 0 && errno != EEXIST) return make_unexpected(errno_text());
    }
    if (file < 0) return make_unexpected(std::string("No free name for a temporary file"));
    UniqueFd out(file);
    const auto discard = [&](std::string error) -> Result<void, std::string> {
        out.close();
        ::unlinkat(dir.get(), temp.c_str(), 0);
        return make_unexpected(std::move(error));
    };
    std::string_view rest = text;
    while (!rest.empty()) {
        // A write may accept fewer bytes than asked, so the loop goes on with the remainder.
        const ssize_t n = ::write(out.get(), rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return discard(errno_text());
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
    // Some file systems report a failed write only at close, so this must succeed before the old
    // file is replaced.
    if (auto failed = out.close()) return discard(*failed);
    // The rename replaces whatever is at the name (a symbolic link included) without following.
    if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
        return discard(errno_text());
    }
    return {};
}

}  // namespace quorvy
