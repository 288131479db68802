#include "platform/folder_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace quorvy::platform {

Result<std::unique_ptr<FolderWatch>, FolderWatchError> FolderWatch::start(
    const std::filesystem::path& folder, Handler handler) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return make_unexpected(FolderWatchError{FolderWatchFailure::Init, std::strerror(errno)});
    if (::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_ONLYDIR) < 0) {
        FolderWatchError error{FolderWatchFailure::Watch, std::strerror(errno)};
        ::close(fd);
        return make_unexpected(std::move(error));
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        FolderWatchError error{FolderWatchFailure::Init, std::strerror(errno)};
        ::close(fd);
        return make_unexpected(std::move(error));
    }
    return std::unique_ptr<FolderWatch>(new FolderWatch(fd, wake, folder, std::move(handler)));
}

FolderWatch::FolderWatch(int inotify_fd, int wake_fd, std::filesystem::path folder, Handler handler)
    : inotify_fd_(inotify_fd),
      wake_fd_(wake_fd),
      folder_(std::move(folder)),
      handler_(std::move(handler)),
      thread_([this](std::stop_token stop) { run(stop); }) {}

FolderWatch::~FolderWatch() {
    thread_.request_stop();
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(inotify_fd_);
    ::close(wake_fd_);
}

void FolderWatch::run(std::stop_token stop) {
    alignas(inotify_event) std::array<char, 16 * 1024> buffer{};
    while (!stop.stop_requested()) {
        std::array<pollfd, 2> fds{{{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (stop.stop_requested() || (fds[1].revents & POLLIN) != 0) return;
        const ssize_t length = ::read(inotify_fd_, buffer.data(), buffer.size());
        if (length <= 0) continue;
        for (ssize_t offset = 0; offset < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if ((event->mask & IN_CREATE) == 0 || event->len == 0) continue;
            const std::string name(event->name);
            handler_(FolderEntryCreated{folder_ / name, name, (event->mask & IN_ISDIR) != 0});
        }
    }
}

}  // namespace quorvy::platform
