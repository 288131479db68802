#include "platform/file_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace quorvy {
namespace {

std::error_code last_error() {
    return {errno, std::generic_category()};
}

class SystemFileOps final : public FileOps {
  public:
    Result<void, std::error_code> create_directories(const std::filesystem::path& path) override {
        std::error_code ec;
        std::filesystem::create_directories(path, ec);
        if (ec) return make_unexpected(ec);
        return {};
    }

    Result<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                    const std::filesystem::path& to) override {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
            return make_unexpected(last_error());
        return {};
    }

    Result<void, std::error_code> remove_tree(const std::filesystem::path& path) override {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);  // removes links, does not follow them
        if (ec) return make_unexpected(ec);
        return {};
    }

    Result<void, std::error_code> remove_file(const std::filesystem::path& path) override {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return make_unexpected(last_error());
        return {};
    }

    Result<void, std::error_code> write_new_file(const std::filesystem::path& path,
                                                 std::string_view bytes) override {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return make_unexpected(last_error());
        std::size_t done = 0;
        while (done < bytes.size()) {
            const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                const auto ec = last_error();
                ::close(fd);
                ::unlink(path.c_str());
                return make_unexpected(ec);
            }
            done += static_cast<std::size_t>(n);
        }
        if (::close(fd) != 0) return make_unexpected(last_error());
        return {};
    }
};

}  // namespace

std::shared_ptr<FileOps> make_system_file_ops() {
    return std::make_shared<SystemFileOps>();
}

}  // namespace quorvy
