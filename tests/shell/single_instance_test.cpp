/*
 * Tests both ends of the hand-over between a second start and the running instance: the client
 * sends its arguments and working folder over a Unix socket, and the server passes them to a
 * callback. Once a server listens, the client runs on a std::async thread while the test thread
 * turns the Qt event loop, since the server is driven from that loop. listen() has to come before
 * the client's call. Other tests cover where the socket path comes from, what a stale socket file
 * means and how malformed messages end.
 */
#include "platform/qt/single_instance_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <filesystem>
#include <future>
#include <optional>

#include "platform/desktop/single_instance_client.h"
#include "test_support/temp_dir.h"

namespace quorvy::qt {
namespace {

using platform::HandOff;

// Runs the event loop until `done` or 10 s.
template <class Pred>
bool spin_until(Pred done) {
    // Each pass handles events for at most 20 ms and then asks `done` again. The closing call to
    // done() decides the result, so a condition met in the very last pass still counts as success.
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return done();
}

TEST(SingleInstance, ArgumentsAndFolderReachTheRunningInstance) {
    TempDir dir;
    const std::string path = (dir.path() / "instance.sock").string();
    // Filled by the callback and read here without a lock, which relies on the callback running on
    // this thread, inside spin_until.
    std::vector<std::pair<std::vector<std::string>, std::string>> received;
    SingleInstanceServer server(QString::fromStdString(path),
                                [&](std::vector<std::string> args, std::string cwd) {
                                    received.emplace_back(std::move(args), std::move(cwd));
                                });
    ASSERT_TRUE(server.listen());

    // The escapes in the link must arrive undecoded, the space must not split an argument, and the
    // last one holds a character outside ASCII.
    const std::vector<std::string> args{"/opt/q/quorvy-desktop",
                                        "quorvy://auth/callback?code=a%2Bb&state=x y", "ü"};
    auto sent = args;
    sent.push_back("quorvy://auth/callback?code=\xff&state=s");  // not UTF-8: left out
    auto handed = std::async(std::launch::async, [&] {
        return platform::hand_over_to_running_instance(path, sent, "/home/u/work");
    });
    // A wait of zero seconds only polls the future. Calling get() straight away would block the
    // thread whose event loop has to answer the client.
    ASSERT_TRUE(spin_until(
        [&] { return handed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    auto result = handed.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, HandOff::Delivered);
    ASSERT_EQ(received.size(), 1u);
    // Compared with `args`, not `sent`: the three valid arguments arrive unchanged and in order,
    // without a gap or an empty string for the dropped one.
    EXPECT_EQ(received[0].first, args);
    EXPECT_EQ(received[0].second, "/home/u/work");
}

// Sets an environment variable for the life of the object (none: unset).
class ScopedEnv {
  public:
    // The old value is copied into a string because the pointer from getenv may stop being valid
    // after setenv. The name is kept as a bare pointer, so it must outlive the object; the tests
    // pass literals.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // An empty optional means the variable did not exist, so it is removed again instead of being
    // set to an empty string.
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(SingleInstance, WithoutARuntimeFolderTheSocketGoesToAPrivateFolderOfOurOwn) {
    TempDir dir;
    ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv cache("XDG_CACHE_HOME", dir.path().c_str());
    const auto folder = dir.path() / "com.quorvy.desktop" / "run";
    namespace fs = std::filesystem;

    auto path = platform::single_instance_socket_path();
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, (folder / "com.quorvy.desktop.sock").string());
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);

    // The folder already exists with mode 0777, so the second call has to bring it back to
    // owner-only access and not just accept it.
    fs::permissions(folder, fs::perms(0777));
    ASSERT_TRUE(platform::single_instance_socket_path());
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);

    // Not a folder of ours: refused, never used.
    fs::remove(folder);
    fs::create_directory(dir.path() / "elsewhere");
    // The link's target is a real folder, so a check that follows links would accept it. The
    // refusal has to come from looking at the link itself.
    fs::create_symlink(dir.path() / "elsewhere", folder);
    auto linked = platform::single_instance_socket_path();
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), folder.string() + " is not a folder");
    // Giving a folder to another user id needs root, so this part runs only then.
    if (::geteuid() == 0) {
        fs::remove(folder);
        fs::create_directory(folder);
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        auto foreign = platform::single_instance_socket_path();
        ASSERT_FALSE(foreign);
        EXPECT_EQ(foreign.error(), folder.string() + " belongs to another user");
    }
}

TEST(SingleInstance, NoListenerMeansFirstStartAndAStaleSocketIsReplaced) {
    TempDir dir;
    const std::string path = (dir.path() / "instance.sock").string();
    // Nothing exists at the path yet, and that counts as a successful answer, NoInstance, not as
    // an error.
    auto none = platform::hand_over_to_running_instance(path, {"p"}, "/");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, HandOff::NoInstance);

    // A socket file left behind by an instance that ended: bound, never listening.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The structure is zeroed and at most size - 1 bytes are copied, so the path stays
    // null-terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
    // Closing the descriptor leaves the socket file on disk. The client finds the file but nobody
    // accepts, which must give the same answer as no file at all.
    auto stale = platform::hand_over_to_running_instance(path, {"p"}, "/");
    ASSERT_TRUE(stale);
    EXPECT_EQ(*stale, HandOff::NoInstance);

    int calls = 0;
    SingleInstanceServer server(QString::fromStdString(path),
                                [&](std::vector<std::string>, std::string) { ++calls; });
    // The stale file still occupies the path, and binding to an existing socket file fails, so
    // listen() can only succeed by replacing it.
    ASSERT_TRUE(server.listen());
    auto handed = std::async(std::launch::async, [&] {
        return platform::hand_over_to_running_instance(path, {"p", "--minimized"}, "/");
    });
    ASSERT_TRUE(spin_until([&] { return calls == 1; }));
    EXPECT_EQ(*handed.get(), HandOff::Delivered);
}

TEST(SingleInstance, MalformedMessagesAreRefused) {
    TempDir dir;
    const std::string path = (dir.path() / "instance.sock").string();
    int calls = 0;
    SingleInstanceServer server(QString::fromStdString(path),
                                [&](std::vector<std::string>, std::string) { ++calls; });
    ASSERT_TRUE(server.listen());
    // One message is not JSON, one has a number among the arguments, and one lacks the working
    // folder.
    for (const std::string message :
         {"not json\n", "{\"args\":[1],\"cwd\":\"/\"}\n", "{\"args\":[\"p\"]}\n"}) {
        auto reply = std::async(std::launch::async, [&] {
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return -1;
            (void)::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
            char buffer[8];
            const auto n = ::recv(fd, buffer, sizeof(buffer), 0);
            ::close(fd);
            return static_cast<int>(n);
        });
        ASSERT_TRUE(spin_until(
            [&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        // recv gives 0 when the peer closes and -1 on an error, so a positive count would mean
        // that the server had answered.
        EXPECT_LE(reply.get(), 0) << message;  // closed without "ok"
    }
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace quorvy::qt
