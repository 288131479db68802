/*
 * Turns SIGTERM and SIGINT into an ordinary call on the GUI thread. The signal handler writes one
 * byte to a pipe, a socket notifier wakes the event loop, and the notifier's slot drains the pipe
 * and calls quit. The pipe is global because a signal handler gets no context, which is why only
 * one QuitSignals can be active.
 */
#include "platform/qt/quit_signals.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "utils/logger.h"

namespace quorvy::qt {
namespace {

constexpr auto log = target_logger<"quorvy_desktop_lib::platform::qt::run">;

// The self-pipe: the handler may only write (async-signal-safe); the GUI thread reads.
std::array<int, 2> g_pipe{-1, -1};

void on_signal(int) {
    // write() may change errno, and the interrupted code may be about to read it.
    const int saved = errno;
    const char byte = 1;
    (void)!::write(g_pipe[1], &byte, 1);
    errno = saved;
}

void set_handler(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace

QuitSignals::QuitSignals(std::function<void()> quit) {
    // A second object keeps a null notifier_, so its quit is not called and its destructor leaves
    // the first one's pipe alone.
    if (g_pipe[0] >= 0) return;  // one at a time
    if (::pipe2(g_pipe.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        log()->warn("SIGTERM and SIGINT end the program without its shutdown: {}",
                    std::strerror(errno));
        g_pipe = {-1, -1};
        return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [quit = std::move(quit)] {
        char buffer[64];
        // Non-blocking reads end the loop once the pipe is empty. Signals that arrived together
        // are drained at once and lead to one quit.
        while (::read(g_pipe[0], buffer, sizeof buffer) > 0) {
        }
        log()->info("Quit requested by a signal");
        quit();
    });
    // Installed last, when the pipe and its reader exist.
    set_handler(&on_signal);
}

QuitSignals::~QuitSignals() {
    if (!notifier_) return;
    // The handler goes first, so that it cannot write to a closed descriptor.
    set_handler(SIG_DFL);
    notifier_.reset();
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe = {-1, -1};
}

}  // namespace quorvy::qt
