/*
 * Checks that XdgOpener passes a folder or web address to its launcher as exactly one argument,
 * and refuses everything else before a launcher starts. A small shell script stands in for the
 * launcher and records what it received; the tests then read that record. Because the script is a
 * separate process, its output is polled for and its absence is judged after a short pause.
 */
#include "platform/desktop/xdg_opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_support/temp_dir.h"

namespace quorvy::platform {
namespace {
namespace fs = std::filesystem;

// A launcher that writes its argument count and each argument on a line of its own.
class FakeLauncher {
  public:
    // The script writes to out.tmp and then renames it to out, so a reader that sees `out` finds
    // it complete. The temporary stream closes at the end of its statement, before the script is
    // made executable and run; a file still open for writing could not be executed.
    FakeLauncher() {
        script_ = dir_.path() / "fake-open";
        std::ofstream(script_) << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; "
                                  "done; } > \""
                               << (dir_.path() / "out.tmp").string() << "\"\nmv \""
                               << (dir_.path() / "out.tmp").string() << "\" \""
                               << (dir_.path() / "out").string() << "\"\n";
        ::chmod(script_.c_str(), 0755);
    }
    std::string path() const { return script_.string(); }
    // What the launcher was given, once it has run (empty after 5 s without a run).
    std::string output() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!fs::exists(dir_.path() / "out") && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::ifstream in(dir_.path() / "out");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Answers at once, without waiting, so a test that expects no run has to pause first.
    bool ran() const { return fs::exists(dir_.path() / "out"); }

  private:
    TempDir dir_;
    fs::path script_;
};

TEST(XdgOpener, DirectoryGoesAsOneFileUrlArgument) {
    TempDir root;
    // Shell syntax in the name must stay inert: no shell ever sees it.
    const fs::path folder = root.path() / "Quorvy Drive; $(touch pwned) 'x'";
    fs::create_directories(folder);
    FakeLauncher launcher;
    XdgOpener opener(launcher.path());
    ASSERT_TRUE(opener.open_directory(folder.string()));
    // The leading 1 is the argument count: the spaces, quotes and semicolon in the name have not
    // split it.
    EXPECT_EQ(launcher.output(), "1\n" + file_url(folder.string()) + "\n");
    // In the file URL a space becomes %20, the semicolon %3B, the dollar sign %24 and the brackets
    // %28 and %29.
    EXPECT_NE(file_url(folder.string()).find("Quorvy%20Drive%3B%20%24%28touch%20pwned%29"),
              std::string::npos);
    // Had the name been run as a command, the file would appear in the working folder or beside
    // the opened one, so both places are checked.
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(root.path() / "pwned"));
}

TEST(XdgOpener, RefusesWhatIsNotADirectoryOrAWebAddress) {
    TempDir root;
    std::ofstream(root.path() / "file.txt") << "x";
    FakeLauncher launcher;
    XdgOpener opener(launcher.path());

    auto file = opener.open_directory((root.path() / "file.txt").string());
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), "Not a directory: " + (root.path() / "file.txt").string());
    EXPECT_FALSE(opener.open_directory((root.path() / "missing").string()));

    // The last address has an allowed scheme but contains a newline, so the scheme alone does not
    // decide.
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "quorvy://auth/x",
                            "ftp://host/x", "https://host/a\nb"}) {
        auto refused = opener.open_url(url);
        ASSERT_FALSE(refused) << url;
        EXPECT_EQ(refused.error(), std::string("URL not allowed: ") + url);
    }
    // Gives a launcher started by mistake time to leave its output before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(launcher.ran());

    // The scheme is matched without regard to case, yet the address is handed on as written. The
    // launcher had not run before, so the output can only come from this call.
    ASSERT_TRUE(opener.open_url("HTTPS://example.test/desktop-auth?state=a&b=c"));
    EXPECT_EQ(launcher.output(), "1\nHTTPS://example.test/desktop-auth?state=a&b=c\n");
}

TEST(XdgOpener, MissingLauncherIsAnError) {
    TempDir root;
    XdgOpener opener((root.path() / "no-such-launcher").string());
    // The folder exists and passes the directory check, so the error can only come from starting
    // the launcher, and it must reach the caller.
    auto opened = opener.open_directory(root.path().string());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "No such file or directory");
}

}  // namespace
}  // namespace quorvy::platform
