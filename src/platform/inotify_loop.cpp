/*
 * Waits in poll() on two descriptors, inotify and an eventfd, and turns each read into one batch
 * of events for the client. create() opens both descriptors, add_watch() and remove_watch() change
 * what the kernel reports, and start() runs the loop on its own thread. stop() requests the stop
 * first and then writes the eventfd, so a loop blocked without a timeout wakes and sees the
 * request.
 */
#include "platform/inotify_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace quorvy {

Result<std::unique_ptr<InotifyLoop>, InotifyLoopError> InotifyLoop::create() {
    UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (fd.get() < 0)
        return make_unexpected(InotifyLoopError{"inotify_init1", std::strerror(errno)});
    // If this fails, fd closes the inotify instance on return.
    UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (wake.get() < 0) return make_unexpected(InotifyLoopError{"eventfd", std::strerror(errno)});
    return std::unique_ptr<InotifyLoop>(new InotifyLoop(std::move(fd), std::move(wake)));
}

InotifyLoop::InotifyLoop(UniqueFd inotify_fd, UniqueFd wake_fd)
    : inotify_fd_(std::move(inotify_fd)), wake_fd_(std::move(wake_fd)) {}

InotifyLoop::~InotifyLoop() {
    stop();
}

Result<int, int> InotifyLoop::add_watch(const std::filesystem::path& path, std::uint32_t mask) {
    const int wd = ::inotify_add_watch(inotify_fd_.get(), path.c_str(), mask);
    if (wd < 0) return make_unexpected(errno);
    return wd;
}

void InotifyLoop::remove_watch(int wd) {
    ::inotify_rm_watch(inotify_fd_.get(), wd);
}

void InotifyLoop::start(Client& client) {
    thread_ = std::jthread([this, &client](std::stop_token stop) { run(client, stop); });
}

void InotifyLoop::stop() {
    // Makes a second stop() harmless, such as the destructor's after an explicit call.
    if (!thread_.joinable()) return;
    thread_.request_stop();
    // An eventfd takes writes of exactly eight bytes, hence the 64-bit type.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_fd_.get(), &one, sizeof one);
    thread_.join();
}

void InotifyLoop::run(Client& client, std::stop_token stop) {
    alignas(inotify_event) char buffer[64 * 1024];
    std::vector<InotifyEvent> events;
    while (!stop.stop_requested()) {
        // -1 lets poll() wait without limit when the client names no deadline.
        int timeout = -1;
        if (const auto deadline = client.next_deadline()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            // A deadline already past would give a negative number, which poll() takes as no
            // limit; 0 makes it return at once. Fractions are cut, so 0.4 ms left also gives 0.
            timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
        }
        pollfd fds[2] = {{inotify_fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeout);
        // Only stop() writes the wake-up, after requesting stop.
        if (stop.stop_requested()) return;
        if (ready < 0 && errno != EINTR) {
            client.on_failure(std::string("poll: ") + std::strerror(errno), stop);
            return;
        }
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            const auto n = ::read(inotify_fd_.get(), buffer, sizeof buffer);
            if (n > 0) {
                events.clear();
                for (std::size_t offset = 0; offset < static_cast<std::size_t>(n);) {
                    // One read can return several records of different lengths. With a 16-byte
                    // header and a name field of 16, the next record starts 32 bytes further on.
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                    offset += sizeof(inotify_event) + event->len;
                    // The name is padded with NULs to the event's length.
                    events.push_back(
                        {event->wd, event->mask, event->cookie,
                         event->len > 0 ? std::string_view(event->name) : std::string_view()});
                }
                // The names are views into buffer, so they hold only during this call; the next
                // read overwrites them.
                client.on_events(events, stop);
            }
        }
        // Also reached after a timeout or an interrupted poll(), which is how a client's deadline
        // gets served.
        client.on_wake(stop);
    }
}

}  // namespace quorvy
