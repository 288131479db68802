#include "lib/deep_link.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "test_support/temp_dir.h"

namespace quorvy {
namespace {

std::optional<std::string> read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(DeepLink, ParsesOnlyExactAuthCallbacks) {
    struct Case {
        const char* url;
        std::optional<PendingAuthCallback> expected;
    };
    const Case cases[] = {
        {"quorvy://auth/callback?code=abc&state=xyz", PendingAuthCallback{"abc", "xyz"}},
        {"quorvy://auth/callback?code=a%2Bb&state=x+y", PendingAuthCallback{"a+b", "x y"}},
        {"quorvy://auth/callback?code=1&code=2&state=s", PendingAuthCallback{"2", "s"}},
        {"quorvy://auth/callback?code=&state=", PendingAuthCallback{"", ""}},
        {"quorvy://auth/callback?state=s&code", PendingAuthCallback{"", "s"}},
        {"quorvy://auth/callback?code=%zz&state=s#frag", PendingAuthCallback{"%zz", "s"}},
        {"quorvy://auth/callback?code=abc", std::nullopt},
        {"quorvy://auth/callback/?code=abc&state=s", std::nullopt},
        {"quorvy://Auth/callback?code=abc&state=s", std::nullopt},
        {"quorvy://auth/other?code=abc&state=s", std::nullopt},
        {"QUORVY://auth/callback?code=abc&state=s", std::nullopt},
        {"https://auth/callback?code=abc&state=s", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_auth_callback(c.url), c.expected) << c.url;
    }
}

TEST(DeepLink, RedactionCutsTheQuery) {
    EXPECT_EQ(redact_deep_link("quorvy://auth/callback?code=abc&state=xyz"),
              "quorvy://auth/callback");
    EXPECT_EQ(redact_deep_link("quorvy://open"), "quorvy://open");
}

TEST(DeepLink, PendingFileIsCompactJsonWithOwnerOnlyMode) {
    TempDir dir;
    const auto file = dir.path() / "pending_auth.json";
    ASSERT_TRUE(write_pending_auth(file, {"a\"b", "x\\y"}));
    EXPECT_EQ(read_file(file), R"({"code":"a\"b","state":"x\\y"})");
    EXPECT_EQ(std::filesystem::status(file).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(DeepLink, CommandLineScanKeepsTheLastCallbackAndSkipsOthers) {
    TempDir dir;
    const auto file = dir.path() / "pending_auth.json";
    scan_command_line(
        {"/usr/bin/quorvy-desktop", "quorvy://auth/callback?code=1&state=a",
         "QUORVY://auth/callback?code=9&state=z", "quorvy://auth/callback?code=2&state=b",
         "quorvy://auth/callback?code=3", std::string("quorvy://auth/callback?code=\xff&state=c")},
        file);
    EXPECT_EQ(read_file(file), R"({"code":"2","state":"b"})");
}

TEST(DeepLink, NoCallbackWritesNoFile) {
    TempDir dir;
    const auto file = dir.path() / "pending_auth.json";
    scan_command_line({"prog", "quorvy://auth/callback?code=abc", "--minimized"}, file);
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(DeepLink, UnwritableFileIsReportedNotFatal) {
    TempDir dir;
    const auto file = dir.path() / "missing" / "pending_auth.json";
    EXPECT_FALSE(write_pending_auth(file, {"a", "b"}));
    scan_command_line({"quorvy://auth/callback?code=a&state=b"}, file);  // must not throw
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace quorvy
