/*
 * Finds the per-user socket, connects to it, checks who listens, sends one line of JSON and waits
 * for the reply. The same wire format is read back by parse_hand_off on the listening side.
 * StartLock works on a file named after the socket path, so competing starts must build it from
 * the same path to exclude one another. Failures come back as error texts, while a missing
 * listener is an ordinary result.
 */
#include "platform/desktop/single_instance_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/known_folders.h"
#include "utils/unique_fd.h"
#include "utils/utf8.h"

namespace quorvy::platform {
namespace {

// Must be called before any other call can change errno.
std::string errno_text() {
    return std::strerror(errno);
}

// Waits for `events` on fd until the deadline; false on time-out or error.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // The time left is worked out afresh each round, so repeated signals cannot stretch the
        // wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Leaving here at zero or below matters: poll takes a negative time-out as "wait for
        // ever". The cast cuts off fractions, so 0.9 ms left already counts as time-out.
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        // This also covers POLLERR and POLLHUP; the caller's next send or recv then reports what
        // happened.
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return false;
    }
}

}  // namespace

Result<std::string, std::string> private_folder(const std::filesystem::path& dir) {
    std::error_code ec;
    // An error here is not looked at, because the mkdir below then fails and supplies the text.
    std::filesystem::create_directories(dir.parent_path(), ec);
    // The last level is made separately so that it is private from the start. EEXIST is no
    // failure, but what exists must pass the checks below.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return make_unexpected(fmt::format("{}: {}", dir.string(), errno_text()));
    }
    struct stat st {};
    // lstat does not follow links, so a symbolic link fails the folder test even when it points to
    // a folder.
    if (::lstat(dir.c_str(), &st) != 0) {
        return make_unexpected(fmt::format("{}: {}", dir.string(), errno_text()));
    }
    if (!S_ISDIR(st.st_mode)) {
        return make_unexpected(fmt::format("{} is not a folder", dir.string()));
    }
    if (st.st_uid != ::geteuid()) {
        return make_unexpected(fmt::format("{} belongs to another user", dir.string()));
    }
    // For example, mode 0755 leaves 0055 under the mask and is tightened to 0700; a folder already
    // at 0700 is left alone.
    if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
        return make_unexpected(fmt::format("{}: {}", dir.string(), errno_text()));
    }
    return dir.string();
}

Result<std::string, std::string> single_instance_socket_path() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A relative value is ignored, since it would name a different socket for each working folder.
    if (runtime && runtime[0] == '/') return fmt::format("{}/com.quorvy.desktop.sock", runtime);
    // Without a runtime folder: a private folder of our own, never a name in a shared one where
    // another user could take it first.
    const auto cache = local_app_data_dir();
    if (!cache) return make_unexpected(std::string("Cannot resolve the cache folder"));
    auto folder = private_folder(*cache / kAppIdentifier / "run");
    if (!folder) return make_unexpected(folder.error());
    return *folder + "/com.quorvy.desktop.sock";
}

// The kernel supplies these credentials, so the peer cannot state a user id of its own choosing.
Result<unsigned, std::string> peer_uid(int socket_fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return make_unexpected(errno_text());
    }
    return static_cast<unsigned>(cred.uid);
}

Result<HandOff, std::string> hand_over_to_running_instance(const std::string& socket_path,
                                                           const std::vector<std::string>& args,
                                                           const std::string& cwd,
                                                           std::chrono::milliseconds timeout) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating zero must fit too: with Linux's 108-byte sun_path the longest path is 107
    // bytes.
    if (socket_path.size() >= sizeof(addr.sun_path)) {
        return make_unexpected(fmt::format("Socket path too long: {}", socket_path));
    }
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return make_unexpected(errno_text());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        // Nothing listens: no socket file, or one left behind by an instance that ended.
        if (errno == ENOENT || errno == ECONNREFUSED) return HandOff::NoInstance;
        return make_unexpected(fmt::format("Cannot reach the running instance: {}", errno_text()));
    }
    // The sign-in code travels in the arguments: hand them only to our own user's process.
    auto uid = peer_uid(fd.get());
    if (!uid) return make_unexpected(uid.error());
    // This comes before the first send, so a foreign listener receives nothing.
    if (*uid != ::getuid()) {
        return make_unexpected(
            fmt::format("Single-instance socket {} belongs to another user", socket_path));
    }

    // JSON carries text only: an argument that is not UTF-8 is left out (the start's own scan
    // skips it too) rather than handed over altered.
    nlohmann::json texts = nlohmann::json::array();
    for (const auto& arg : args) {
        if (is_valid_utf8(arg)) texts.push_back(arg);
    }
    nlohmann::json message{{"args", std::move(texts)}, {"cwd", cwd}};
    // dump() escapes line breaks inside strings, so the only raw newline is the one that ends the
    // message. The replace handler is for cwd, which is not filtered above: without it a byte that
    // is not UTF-8 would make dump() throw.
    std::string line =
        message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    // One deadline spans sending and the reply together.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t sent = 0;
    while (sent < line.size()) {
        if (!wait_for(fd.get(), POLLOUT, deadline)) {
            return make_unexpected(std::string("The running instance does not answer"));
        }
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error; otherwise SIGPIPE would end the
        // process. A send may take only part of the line, hence the running offset.
        const ssize_t n = ::send(fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return make_unexpected(errno_text());
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    char buffer[16];
    while (reply.find('\n') == std::string::npos) {
        if (!wait_for(fd.get(), POLLIN, deadline)) {
            return make_unexpected(std::string("The running instance does not answer"));
        }
        const ssize_t n = ::recv(fd.get(), buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) continue;
        // A closed connection or a read error ends the loop, and the check below judges what has
        // arrived.
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
        // Keeps a peer that never sends a newline from growing the reply without bound.
        if (reply.size() > 64) break;
    }
    // rfind from position 0 tests the prefix only. The newline is part of it, so a cut-off "ok"
    // counts as refused.
    if (reply.rfind("ok\n", 0) != 0) {
        return make_unexpected(std::string("The running instance refused the hand-off"));
    }
    return HandOff::Delivered;
}

// Waits without a time limit while another start holds the lock. Failure is not reported here:
// callers learn of it through locked().
StartLock::StartLock(const std::string& socket_path) {
    const std::string path = socket_path + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    if (::flock(fd_, LOCK_EX) != 0) release();
}

StartLock::~StartLock() {
    release();
}

// Resetting fd_ makes a second call harmless, so an early release() and the destructor do not
// close the same descriptor twice.
void StartLock::release() {
    if (fd_ >= 0) {
        ::close(fd_);  // closing drops the lock
        fd_ = -1;
    }
}

std::optional<HandOffMessage> parse_hand_off(std::string_view line) {
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // and so fails the next test.
    auto message = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
    if (!message.is_object()) return std::nullopt;
    auto args = message.find("args");
    auto cwd = message.find("cwd");
    if (args == message.end() || !args->is_array() || cwd == message.end() || !cwd->is_string()) {
        return std::nullopt;
    }
    HandOffMessage out;
    for (const auto& arg : *args) {
        // One element that is not text rejects the whole message, so no partial argument list gets
        // out. Unknown keys are ignored.
        if (!arg.is_string()) return std::nullopt;
        out.args.push_back(arg.get<std::string>());
    }
    out.cwd = cwd->get<std::string>();
    return out;
}

}  // namespace quorvy::platform
