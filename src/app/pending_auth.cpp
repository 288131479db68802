#include "app/pending_auth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/known_folders.h"

namespace quorvy {

std::string to_json_text(const PendingAuthCallback& callback) {
    nlohmann::ordered_json j;
    j["code"] = callback.code;
    j["state"] = callback.state;
    return j.dump();
}

std::filesystem::path app_data_folder() {
    const auto dir = platform::roaming_app_data_dir().value_or(".") / platform::kAppIdentifier;
    std::error_code ec;
    if (std::filesystem::create_directories(dir, ec)) {
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, ec);
    }
    return dir;
}

std::filesystem::path pending_auth_path() {
    return app_data_folder() / "pending_auth.json";
}

Result<void, std::string> write_pending_auth(const std::filesystem::path& path,
                                             const PendingAuthCallback& callback) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return make_unexpected(std::string(std::strerror(errno)));
    // An older file may have been created with wider permissions.
    if (::fchmod(fd, 0600) != 0) {
        const std::string err = std::strerror(errno);
        ::close(fd);
        return make_unexpected(err);
    }
    const std::string text = to_json_text(callback);
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const std::string err = std::strerror(errno);
            ::close(fd);
            return make_unexpected(err);
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd) != 0) return make_unexpected(std::string(std::strerror(errno)));
    return {};
}

}  // namespace quorvy
