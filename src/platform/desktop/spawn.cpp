/*
 * Starts programs through one helper and differs only in who waits for the child: the caller, or a
 * detached thread. Each child that starts is waited for by exactly one waitpid loop, so none stays
 * behind as a zombie. In the bounded case that thread passes the status back through a shared
 * block.
 */
#include "platform/desktop/spawn.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>

extern char** environ;

namespace quorvy::platform {
namespace {

Result<pid_t, std::string> start(const std::vector<std::string>& argv) {
    if (argv.empty()) return make_unexpected(std::string("No program given"));
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The pointers refer to argv's own strings, which must outlive the spawn call; the list ends
    // with a null pointer, as exec requires.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (rc != 0) return make_unexpected(std::string(std::strerror(rc)));
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A death by signal is given the way shells do it: signal 9 becomes 137. A failed waitpid
    // gives -1 instead.
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

Result<int, std::string> run_program(const std::vector<std::string>& argv) {
    auto pid = start(argv);
    if (!pid) return make_unexpected(pid.error());
    return wait_for(*pid);
}

Result<std::optional<int>, std::string> run_program_within(const std::vector<std::string>& argv,
                                                           std::shared_ptr<const Clock> clock,
                                                           SteadyDuration bound) {
    // Shared with the reaper, which outlives this call when the program runs past the bound.
    struct Exit {
        std::mutex mutex;
        std::condition_variable_any ended;
        std::optional<int> status;
    };
    auto pid = start(argv);
    if (!pid) return make_unexpected(pid.error());
    auto exit = std::make_shared<Exit>();
    // Everything is captured by value, because the thread may still run after the caller's
    // variables are gone.
    std::thread([p = *pid, exit, clock] {
        const int status = wait_for(p);
        std::lock_guard lock(exit->mutex);
        exit->status = status;
        clock->notify_all(exit->ended);
    }).detach();
    std::unique_lock lock(exit->mutex);
    // The predicate is tested under the lock, so a program that ended before the wait began is
    // noticed and its notification is not missed.
    clock->wait_for(lock, exit->ended, std::stop_token{}, bound,
                    [&] { return exit->status.has_value(); });
    return exit->status;
}

Result<void, std::string> spawn_detached(const std::vector<std::string>& argv) {
    auto pid = start(argv);
    if (!pid) return make_unexpected(pid.error());
    std::thread([p = *pid] { wait_for(p); }).detach();
    return {};
}

Result<std::string, std::string> current_program_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return make_unexpected(ec.message());
    // Once an update has replaced the program file, the link names the old, unlinked file with
    // " (deleted)" appended; the program to start again is the new file at the same path.
    std::string text = path.string();
    constexpr std::string_view kDeleted = " (deleted)";
    // The existence test protects a program whose real file name ends in " (deleted)": that name
    // is kept whole.
    if (text.size() > kDeleted.size() && text.ends_with(kDeleted) &&
        !std::filesystem::exists(text, ec)) {
        text.resize(text.size() - kDeleted.size());
    }
    return text;
}

}  // namespace quorvy::platform
