#pragma once
// One inotify instance read on its own thread: the poll-and-read loop under the recursive
// directory watcher and the print folder's watch. The loop wakes for events, for the deadline its
// client names, and for stop (an eventfd), and hands each read's events to the client in the
// kernel's order.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "utils/result.h"
#include "utils/unique_fd.h"

namespace quorvy {

struct InotifyEvent {
    int wd = -1;
    std::uint32_t mask = 0;
    std::uint32_t cookie = 0;
    std::string_view name;  // the entry's name; empty for an event on the watched folder itself
};

// Why the loop could not be made: the call that failed and the system's text.
struct InotifyLoopError {
    std::string call;  // "inotify_init1" or "eventfd"
    std::string reason;
};

class InotifyLoop {
  public:
    // What the loop's thread calls; every call runs on that thread.
    class Client {
      public:
        virtual ~Client() = default;
        // The events of one read. `stop` is requested when the loop is being stopped.
        virtual void on_events(std::span<const InotifyEvent> events, std::stop_token stop) = 0;
        // When the loop should wake without events; none waits for events only.
        virtual std::optional<std::chrono::steady_clock::time_point> next_deadline() {
            return std::nullopt;
        }
        // After every wake-up, with or without events.
        virtual void on_wake(std::stop_token) {}
        // Waiting failed (the system's text); the loop ends after this call.
        virtual void on_failure(std::string_view, std::stop_token) {}
    };

    static Result<std::unique_ptr<InotifyLoop>, InotifyLoopError> create();

    // Stops the thread and closes the instance.
    ~InotifyLoop();
    InotifyLoop(const InotifyLoop&) = delete;
    InotifyLoop& operator=(const InotifyLoop&) = delete;

    // The watch descriptor of `path`, or the errno of the failure. Callable from any thread.
    Result<int, int> add_watch(const std::filesystem::path& path, std::uint32_t mask);
    void remove_watch(int wd);

    // Starts the thread; `client` must outlive stop().
    void start(Client& client);
    // Requests stop, wakes the thread and joins it; the client is not called afterwards.
    void stop();

  private:
    InotifyLoop(UniqueFd inotify_fd, UniqueFd wake_fd);
    void run(Client& client, std::stop_token stop);

    UniqueFd inotify_fd_;
    UniqueFd wake_fd_;
    std::jthread thread_;
};

}  // namespace quorvy
