// The service configuration: built-in values, the override file and its checks.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "services/service_config.h"
#include "test_support/temp_dir.h"

namespace quorvy {
namespace {

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// configuration is loaded.
void write_config(const TempDir& dir, const std::string& text) {
    std::ofstream(dir.path() / kServiceConfigFileName) << text;
}

TEST(ServiceConfig, BuiltInValuesAreUsableWithoutAFile) {
    TempDir dir;
    auto config = load_service_config(dir.path());
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(*config, built_in_service_config());
    // The loader may skip its checks when there is no file, so the built-in values are validated
    // here directly.
    EXPECT_TRUE(validate_service_config(*config));
}

TEST(ServiceConfig, FileOverridesSomeKeysAndKeepsOthers) {
    TempDir dir;
    // The trailing slash is there to be dropped on loading. The value of "updateEndpoint" is no
    // URL, yet it does not make the load fail.
    write_config(dir, R"({"apiBaseUrl":"https://api.example.com/v2/","updateEndpoint":"x",
                          "desktopSecret":"abcdefabcdefabcdefabcdefabcdef01"})");
    auto config = load_service_config(dir.path());
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->api_base_url, "https://api.example.com/v2");
    EXPECT_EQ(config->desktop_secret, "abcdefabcdefabcdefabcdefabcdef01");
    // A key missing from the file falls back to its built-in value.
    EXPECT_EQ(config->web_app_url, built_in_service_config().web_app_url);
}

TEST(ServiceConfig, RefusesUnusableValues) {
    // Positions count from 1 and point at the character that breaks the syntax. In "not json" the
    // "n" could still begin null, so the "o" in column 2 is at fault. In the three-line text, two
    // spaces, the 11 characters of the quoted key and one more space put the 5 in column 15.
    const struct {
        const char* file;
        const char* error_part;
    } cases[] = {
        {"not json", "not valid JSON at line 1, column 2"},
        {"{\n  \"apiBaseUrl\": \"https://a.example.com/v2\",\n  \"webAppUrl\" 5\n}",
         "not valid JSON at line 3, column 15"},
        {"", "not valid JSON at line 1, column 1"},
        {"[1, 2]", "not a JSON object"},
        {R"({"apiBaseUrl": 5})", "apiBaseUrl must be a text"},
        {R"({"apiBaseUrl": "http://api.example.com/v2"})", "apiBaseUrl"},
        {R"({"apiBaseUrl": "https://api.example.com"})", "must end with \"/v2\""},
        {R"({"apiBaseUrl": "file:///tmp/v2"})", "apiBaseUrl"},
        {R"({"webAppUrl": "ftp://app.example.com"})", "webAppUrl"},
        {R"({"desktopSecret": "ABCDEFABCDEFABCDEFABCDEFABCDEF01"})", "desktopSecret"},
        {R"({"desktopSecret": "abc"})", "desktopSecret"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        write_config(dir, c.file);
        auto config = load_service_config(dir.path());
        ASSERT_FALSE(config);
        // Only a part is compared, which leaves the rest of the wording free to change.
        EXPECT_NE(config.error().find(c.error_part), std::string::npos) << config.error();
        // The secret's value is never part of a description.
        EXPECT_EQ(config.error().find("ABCDEF"), std::string::npos);
    }
    // Plain http is fine for this machine.
    TempDir dir;
    // Covers a host name and a bracketed IPv6 address, both with a port. The same scheme with a
    // public host is refused in the table above.
    write_config(dir, R"({"apiBaseUrl":"http://localhost:9999/v2","webAppUrl":"http://[::1]:1"})");
    EXPECT_TRUE(load_service_config(dir.path()));
}

// config.json is read at every start: whatever sits at its name must not hang or swallow the
// program, and a mistake in it is reported where it is.
TEST(ServiceConfig, ReadsOnlyARegularFileOfBoundedSize) {
    struct Case {
        const char* name;
        // Creates the entry at the path it is given. A failed ASSERT inside it leaves only this
        // function, and the test goes on.
        std::function<void(const std::filesystem::path&)> make;
        std::string error_part;  // "" when the file is read
    };
    const Case cases[] = {
        {"link to /dev/zero",
         [](const auto& file) { std::filesystem::create_symlink("/dev/zero", file); },
         "not a regular file"},
        {"named pipe", [](const auto& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
         "not a regular file"},
        {"folder", [](const auto& file) { std::filesystem::create_directory(file); },
         "not a regular file"},
        {"too large",
         [](const auto& file) {
             // The filler alone is as long as the limit, and the 8 characters of JSON around it
             // push the file over.
             std::ofstream(file) << R"({"x":")" << std::string(kMaxServiceConfigBytes, 'a')
                                 << R"("})";
         },
         "larger than 65536 bytes"},
        {"link to a regular file",
         [](const auto& file) {
             // The target lies in the same temporary folder under another name, so the link is
             // followed to a real file and accepted.
             const auto target = file.parent_path() / "real.json";
             std::ofstream(target) << R"({"webAppUrl":"https://app.example.com/"})";
             std::filesystem::create_symlink(target, file);
         },
         ""},
        {"dangling link counts as no file",
         [](const auto& file) { std::filesystem::create_symlink("/nonexistent/x.json", file); },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.make(dir.path() / kServiceConfigFileName);
        auto config = load_service_config(dir.path());
        // An empty error part stands for a successful load. This covers the dangling link, which
        // must not be reported as an error.
        if (c.error_part.empty()) {
            EXPECT_TRUE(config) << config.error();
            continue;
        }
        ASSERT_FALSE(config);
        EXPECT_NE(config.error().find(c.error_part), std::string::npos) << config.error();
        // The message must also name the file, so that the user knows which one to correct.
        EXPECT_NE(config.error().find(kServiceConfigFileName), std::string::npos);
    }
}

}  // namespace
}  // namespace quorvy
