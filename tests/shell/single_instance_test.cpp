#include "platform/qt/single_instance_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <future>

#include "platform/desktop/single_instance_client.h"
#include "test_support/temp_dir.h"

namespace quorvy::qt {
namespace {

using platform::HandOff;

// Runs the event loop until `done` or 10 s.
template <class Pred>
bool spin_until(Pred done) {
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
    std::vector<std::pair<std::vector<std::string>, std::string>> received;
    SingleInstanceServer server(QString::fromStdString(path),
                                [&](std::vector<std::string> args, std::string cwd) {
                                    received.emplace_back(std::move(args), std::move(cwd));
                                });
    ASSERT_TRUE(server.listen());

    const std::vector<std::string> args{"/opt/q/quorvy-desktop",
                                        "quorvy://auth/callback?code=a%2Bb&state=x y", "ü"};
    auto handed = std::async(std::launch::async, [&] {
        return platform::hand_over_to_running_instance(path, args, "/home/u/work");
    });
    ASSERT_TRUE(spin_until(
        [&] { return handed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    auto result = handed.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, HandOff::Delivered);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].first, args);
    EXPECT_EQ(received[0].second, "/home/u/work");
}

TEST(SingleInstance, NoListenerMeansFirstStartAndAStaleSocketIsReplaced) {
    TempDir dir;
    const std::string path = (dir.path() / "instance.sock").string();
    auto none = platform::hand_over_to_running_instance(path, {"p"}, "/");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, HandOff::NoInstance);

    // A socket file left behind by an instance that ended: bound, never listening.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
    auto stale = platform::hand_over_to_running_instance(path, {"p"}, "/");
    ASSERT_TRUE(stale);
    EXPECT_EQ(*stale, HandOff::NoInstance);

    int calls = 0;
    SingleInstanceServer server(QString::fromStdString(path),
                                [&](std::vector<std::string>, std::string) { ++calls; });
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
        EXPECT_LE(reply.get(), 0) << message;  // closed without "ok"
    }
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace quorvy::qt
