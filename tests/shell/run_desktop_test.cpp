// Two real processes on the desktop runner: the second start hands over its arguments and
// working folder and ends; the first receives them.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "test_support/temp_dir.h"

namespace quorvy {
namespace {
namespace fs = std::filesystem;

// Sees just that the path exists, not that its content is complete, so it suits a marker such as
// "ready".
bool wait_for_file(const fs::path& path, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

TEST(RunDesktop, SecondStartHandsOverAndEnds) {
    TempDir dir;
    fs::create_directories(dir.path() / "runtime");
    // The XDG base directory rules want the runtime folder accessible to its owner alone.
    fs::permissions(dir.path() / "runtime", fs::perms::owner_all);
    fs::create_directories(dir.path() / "work");
    // Both processes get this environment, so they meet at one socket inside the temporary folder,
    // apart from an instance the user may be running.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString((dir.path() / "runtime").string()));
    env.insert("XDG_DATA_HOME", QString::fromStdString((dir.path() / "data").string()));
    env.insert("QUORVY_DEMO_DIR", QString::fromStdString(dir.path().string()));

    QProcess first;
    first.setProcessEnvironment(env);
    first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    first.start(QUORVY_SHELL_DEMO, {});
    ASSERT_TRUE(first.waitForStarted());
    // The second process may start only after this: two that start together would race for being
    // the first.
    ASSERT_TRUE(wait_for_file(dir.path() / "ready", std::chrono::seconds(60)))
        << "the first instance never finished its set-up";
    EXPECT_TRUE(fs::exists(dir.path() / "runtime" / "com.quorvy.desktop.sock"));

    QProcess second;
    second.setProcessEnvironment(env);
    // A folder of its own makes the second process's cwd distinguishable in handoff.json from the
    // first one's.
    second.setWorkingDirectory(QString::fromStdString((dir.path() / "work").string()));
    second.start(QUORVY_SHELL_DEMO, {"quorvy://auth/callback?code=abc&state=xyz", "--minimized"});
    ASSERT_TRUE(second.waitForFinished(20000));
    EXPECT_EQ(second.exitCode(), 0);

    // The file is read after the first process has ended, so it cannot be caught half written.
    ASSERT_TRUE(first.waitForFinished(20000)) << "the first instance did not get the hand-off";
    EXPECT_EQ(first.exitCode(), 0);
    std::ifstream in(dir.path() / "handoff.json");
    std::stringstream text;
    text << in.rdbuf();
    const auto handoff = nlohmann::json::parse(text.str());
    // The program path is passed on as the first argument, ahead of the two given to start.
    EXPECT_EQ(handoff["args"],
              (nlohmann::json{QUORVY_SHELL_DEMO, "quorvy://auth/callback?code=abc&state=xyz",
                              "--minimized"}));
    EXPECT_EQ(handoff["cwd"], (dir.path() / "work").string());
}

}  // namespace
}  // namespace quorvy
