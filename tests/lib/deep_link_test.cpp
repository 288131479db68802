/*
 * These tests pin how a sign-in link becomes a code and a state, and how that pair reaches the
 * pending file. Parsing is tried on single links and on argument lists with their limits;
 * scan_command_line then joins parsing and writing. The tests that write work in a temporary
 * folder of their own and look at the content, the permissions and what remains after a refused or
 * failed write.
 */
#include "lib/deep_link.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "test_support/temp_dir.h"

namespace quorvy {
namespace {

// Tells a file that cannot be opened (none) from one that is merely empty (an empty string).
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
    // Both keys must be present but may be empty. Values are decoded like form data: %2B gives a
    // plus sign, a bare plus gives a blank, and a broken escape such as %zz stays as written. The
    // last of several equal keys counts, and the fragment is cut off. Scheme, host and path must
    // match to the letter, so other capitals or a trailing slash refuse the link. %ED%A0%80
    // encodes a surrogate, which UTF-8 does not permit.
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
        {"quorvy://auth/callback?code=%C3%A9&state=s", PendingAuthCallback{"\xc3\xa9", "s"}},
        // Decoded values that are not UTF-8 are refused.
        {"quorvy://auth/callback?code=%FF&state=x", std::nullopt},
        {"quorvy://auth/callback?code=c&state=%C3", std::nullopt},
        {"quorvy://auth/callback?code=%ED%A0%80&state=x", std::nullopt},
        // Control characters in either value.
        {"quorvy://auth/callback?code=a%00b&state=x", std::nullopt},
        {"quorvy://auth/callback?code=a&state=x%0A%0Dinjected", std::nullopt},
        {"quorvy://auth/callback?code=%1B%5B31m&state=x", std::nullopt},
        {"quorvy://auth/callback?code=a%7F&state=x", std::nullopt},
        {"quorvy://auth/callback?code=a%09&state=x", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_auth_callback(c.url), c.expected) << c.url;
    }
}

TEST(DeepLink, LinksAreBoundedInLengthAndNumber) {
    const std::string query = "?code=c&state=s";
    const std::string prefix = "quorvy://auth/callback";
    std::string longest = prefix + query;
    // The filler goes in just before the &, so it lengthens the code and leaves both keys intact
    // while the link reaches the limit exactly.
    longest.insert(longest.find("&"), kMaxDeepLinkBytes - longest.size(), 'x');
    ASSERT_EQ(longest.size(), kMaxDeepLinkBytes);
    EXPECT_TRUE(parse_auth_callback(longest));
    EXPECT_FALSE(parse_auth_callback(longest + "x"));

    std::vector<std::string> args{"prog", longest + "x"};
    // Adds the codes 1 to kMaxDeepLinks + 2. With a limit of 16, for example, the scan looks at
    // the too-long link and the codes 1 to 15, and gives back 15 results.
    for (std::size_t i = 1; i < kMaxDeepLinks + 3; ++i) {
        args.push_back(prefix + "?code=" + std::to_string(i) + "&state=s");
    }
    const auto found = sign_in_links_in_arguments(args, LinkArguments::second_start);
    // The too-long link counts among the links looked at.
    ASSERT_EQ(found.size(), kMaxDeepLinks - 1);
    EXPECT_EQ(found.front().code, "1");
    EXPECT_EQ(found.back().code, std::to_string(kMaxDeepLinks - 1));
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

TEST(DeepLink, PendingFileIsANewFileRenamedIntoAPrivateFolder) {
    TempDir dir;
    const auto folder = dir.path() / "app";
    std::filesystem::create_directory(folder);
    // Starts out open to others, so the 0700 checked below can only come from the write.
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
    const auto file = folder / "pending_auth.json";
    // A link planted at the name: its target must stay as it is.
    const auto target = dir.path() / "target";
    std::ofstream(target) << "keep";
    std::filesystem::permissions(target, std::filesystem::perms(0644));
    std::filesystem::create_symlink(target, file);

    ASSERT_TRUE(write_pending_auth(file, {"a", "b"}));
    EXPECT_EQ(read_file(target), "keep");
    EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0644));
    // symlink_status does not follow links, so this shows that the link itself was replaced by a
    // file.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
    EXPECT_EQ(read_file(file), R"({"code":"a","state":"b"})");
    EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms(0700));

    // Text that is not UTF-8 is refused before anything is touched.
    auto refused = write_pending_auth(file, {"\xff", "b"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The sign-in result is not valid UTF-8");
    EXPECT_EQ(read_file(file), R"({"code":"a","state":"b"})");
    // Unlike the write, to_json_text does not refuse bad text: the byte ff becomes U+FFFD, whose
    // UTF-8 form is ef bf bd.
    EXPECT_EQ(to_json_text({"\xff", "b"}), "{\"code\":\"\xef\xbf\xbd\",\"state\":\"b\"}");
    // No temporary file stays behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

TEST(DeepLink, CommandLineScanKeepsTheLastCallbackAndSkipsOthers) {
    TempDir dir;
    const auto file = dir.path() / "pending_auth.json";
    // Only the codes 1 and 2 parse. The capitals in the scheme, the absent state and the raw ff
    // byte rule out the others, so 2 is the last good link although bad ones follow it.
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
    // The write does not create the folder, so it fails whatever rights the test runs with.
    const auto file = dir.path() / "missing" / "pending_auth.json";
    EXPECT_FALSE(write_pending_auth(file, {"a", "b"}));
    scan_command_line({"quorvy://auth/callback?code=a&state=b"}, file);  // must not throw
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace quorvy
