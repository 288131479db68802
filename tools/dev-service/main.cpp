// quorvy-dev-service --port N --fixture FILE [--web-origin URL] [--desktop-secret HEX]
//                    [--threads N]
// Serves the local stand-in of the document service on 127.0.0.1 until SIGINT or SIGTERM.
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dev_service/dev_service.h"

namespace {

constexpr const char* kUsage =
    "usage: quorvy-dev-service --port N --fixture FILE [--web-origin URL] [--desktop-secret HEX]\n"
    "       [--threads N]\n"
    "  --port N             port on 127.0.0.1 (0 picks a free one)\n"
    "  --fixture FILE       JSON data to seed the service with\n"
    "  --web-origin URL     origin of the addresses it hands out (loopback only)\n"
    "  --desktop-secret HEX value the x-desktop-secret header must carry\n"
    "                       (default: the test value; also read from QUORVY_DESKTOP_SECRET)\n"
    "  --threads N          requests handled at once (each injected delay holds one)\n";

// The 2 becomes the exit status, which tells bad options or an unusable fixture from a server that
// failed to start, where main returns 1.
int fail(const std::string& message) {
    std::fprintf(stderr, "quorvy-dev-service: %s\n%s", message.c_str(), kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quorvy::dev_service;
    Options options;
    // Read before the arguments, so that --desktop-secret overrides it. An empty variable counts
    // as unset and leaves the default in place.
    if (const char* secret = std::getenv("QUORVY_DESKTOP_SECRET"); secret && *secret) {
        options.desktop_secret = secret;
    }
    std::string fixture_path;
    bool have_port = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // The options below all take a value, so this comes before the name is looked at: a
        // trailing unknown option is reported as lacking a value.
        if (i + 1 >= argc) return fail(fmt::format("{} needs a value", arg));
        // Takes the next argument as it stands, even one that begins with dashes, and moves the
        // loop past it.
        std::string value = argv[++i];
        if (arg == "--port") {
            char* end = nullptr;
            long port = std::strtol(value.c_str(), &end, 10);
            // strtol stops at the first character it cannot use, so "80x" leaves end at the x and
            // is refused. Empty text needs its own test, because end then already points at the
            // terminator. A number too large for long comes back as the largest or smallest long
            // and fails the range check.
            if (value.empty() || *end != '\0' || port < 0 || port > 65535) {
                return fail(fmt::format("{} is not a port", value));
            }
            options.port = static_cast<int>(port);
            have_port = true;
        } else if (arg == "--fixture") {
            fixture_path = value;
        } else if (arg == "--web-origin") {
            options.web_origin = value;
        } else if (arg == "--desktop-secret") {
            options.desktop_secret = value;
        } else if (arg == "--threads") {
            char* end = nullptr;
            long threads = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || threads < 1 || threads > 1024) {
                return fail(fmt::format("{} is not a thread count (1 to 1024)", value));
            }
            options.handler_threads = static_cast<int>(threads);
        } else {
            return fail(fmt::format("unknown option {}", arg));
        }
    }
    // have_port is kept apart from the number because 0 is a valid choice and cannot mean "not
    // given".
    if (!have_port || fixture_path.empty()) return fail("--port and --fixture are required");

    auto fixture = DevService::load_fixture(fixture_path);
    if (!fixture) return fail(fixture.error());
    auto service = DevService::create(*fixture, options);
    if (!service) return fail(service.error());

    // Block the stop signals before the server threads start, so that only sigwait sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Threads inherit the mask of the thread that creates them. Unblocked in a server thread,
    // either signal would by default end the process before stop() could run.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    if (auto started = (*service)->start(); !started) {
        std::fprintf(stderr, "quorvy-dev-service: %s\n", started.error().c_str());
        return 1;
    }
    // With --port 0 the option does not hold the real port, so the printed addresses come from the
    // started service.
    auto origin = (*service)->origin();
    std::printf("quorvy-dev-service listening on %s\n", origin.c_str());
    std::printf("  API base address: %s/v2\n", origin.c_str());
    std::printf("  sign-in page:     %s/desktop-auth\n", origin.c_str());
    std::printf("  admin:            %s/__admin/state\n", origin.c_str());
    // Output to a pipe is buffered in full, so without the flush a parent process would not see
    // the address while sigwait blocks.
    std::fflush(stdout);

    int received = 0;
    sigwait(&signals, &received);
    (*service)->stop();
    return 0;
}
