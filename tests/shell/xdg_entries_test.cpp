/*
 * Covers the desktop entry files: the quoting of Exec arguments, the entry that handles the
 * program's own links, and the autostart entry. Files go into temporary folders, and xdg-mime is
 * replaced by a runner passed in as a function, so the desktop settings of the person running the
 * tests stay untouched. Entries are compared as whole files, which makes a changed key, order or
 * line ending fail.
 */
#include "platform/desktop/xdg_entries.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "test_support/temp_dir.h"

namespace quorvy::platform {
namespace {

// A file that cannot be opened gives an empty string, so a missing entry shows up as a failed
// comparison.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(XdgEntries, ExecArgumentsAreQuotedForTheEntryFormat) {
    struct Case {
        const char* argument;
        const char* quoted;
    };
    // Quoted only when a reserved character is present; inside quotes ", `, $ and \ take a
    // backslash, and the entry's string escaping doubles every backslash again; % is doubled for
    // the field-code syntax, quoted or not.
    const Case cases[] = {
        {"/opt/quorvy/quorvy-desktop", "/opt/quorvy/quorvy-desktop"},
        {"/opt/q-1.2_x+y=z@host,ü/app", "/opt/q-1.2_x+y=z@host,ü/app"},
        {"/x/100%", "/x/100%%"},
        {"", R"("")"},
        {"/home/a b/app", R"("/home/a b/app")"},
        {R"(/x/"q")", R"("/x/\\"q\\"")"},
        {"/x/$HOME`id`", R"("/x/\\$HOME\\`id\\`")"},
        {R"(/x/back\slash)", R"("/x/back\\\\slash")"},
        {"/x/it's", R"("/x/it's")"},
        {"/x/a>b<c", R"("/x/a>b<c")"},
        {"~/app", R"("~/app")"},
        {"/x/a|b&c;d", R"("/x/a|b&c;d")"},
        {"/x/*?#", R"("/x/*?#")"},
        {"/x/(1)", R"x("/x/(1)")x"},
        {"/x/50% off", R"("/x/50%% off")"},
    };
    // The single backslash in /x/back\slash becomes two by the quoting and four by the string
    // escaping. The percent sign in /x/100% is doubled without bringing quotes, and an empty
    // argument needs its quotes because it would otherwise vanish from the line.
    for (const auto& c : cases) {
        auto quoted = quote_exec_argument(c.argument);
        ASSERT_TRUE(quoted) << c.argument;
        EXPECT_EQ(*quoted, c.quoted);
    }
    // Control characters such as a newline or a tab are refused instead of being escaped.
    EXPECT_FALSE(quote_exec_argument("/x/new\nline"));
    EXPECT_FALSE(quote_exec_argument("/x/tab\there"));
}

TEST(XdgEntries, SchemeHandlerIsWrittenAndMadeDefault) {
    TempDir data;
    std::vector<std::vector<std::string>> runs;
    // The runner's value is the exit status of the helper; its error is kept for a helper that
    // could not be started.
    auto runner = [&](const std::vector<std::string>& argv) -> Result<int, std::string> {
        runs.push_back(argv);
        return 0;
    };
    ASSERT_TRUE(register_scheme_handler("quorvy", "/opt/q/quorvy-desktop", data.path(), runner));
    // The %u keeps its single percent sign because it is the field code that the desktop replaces
    // with the link. A percent sign in the program's path would be doubled.
    EXPECT_EQ(read_file(data.path() / "applications" / "com.quorvy.desktop-handler.desktop"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Quorvy Desktop\n"
              "Exec=/opt/q/quorvy-desktop %u\n"
              "Terminal=false\n"
              "NoDisplay=true\n"
              "MimeType=x-scheme-handler/quorvy;\n");
    ASSERT_EQ(runs.size(), 1u);
    // The command is a list of separate words, and the entry is named by its file name alone,
    // without the folder.
    EXPECT_EQ(runs[0],
              (std::vector<std::string>{"xdg-mime", "default", "com.quorvy.desktop-handler.desktop",
                                        "x-scheme-handler/quorvy"}));
}

TEST(XdgEntries, SchemeRegistrationReportsHelperFailures) {
    TempDir data;
    // Two different failures: this helper runs and ends with status 3, the next one never starts.
    // The messages must let a reader tell them apart.
    auto fails = [](const std::vector<std::string>&) -> Result<int, std::string> { return 3; };
    auto missing = [](const std::vector<std::string>&) -> Result<int, std::string> {
        return make_unexpected(std::string("No such file or directory"));
    };
    auto status = register_scheme_handler("quorvy", "/p", data.path(), fails);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "xdg-mime failed with status 3");
    auto not_started = register_scheme_handler("quorvy", "/p", data.path(), missing);
    ASSERT_FALSE(not_started);
    EXPECT_EQ(not_started.error(), "Failed to run xdg-mime: No such file or directory");
    EXPECT_FALSE(register_scheme_handler("quo vy", "/p", data.path(), fails));
}

TEST(XdgEntries, AutostartEntryComesAndGoes) {
    TempDir config;
    XdgAutostart autostart(config.path(), "/opt/q/quorvy-desktop");
    EXPECT_FALSE(autostart.is_enabled());
    // enable() also has to create the autostart folder, which the test does not prepare.
    ASSERT_TRUE(autostart.enable());
    EXPECT_TRUE(autostart.is_enabled());
    EXPECT_EQ(autostart.entry_path(), config.path() / "autostart" / "com.quorvy.desktop.desktop");
    // --minimized is a word of its own after the program, not part of a quoted argument.
    EXPECT_EQ(read_file(autostart.entry_path()),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Quorvy Desktop\n"
              "Exec=/opt/q/quorvy-desktop --minimized\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    ASSERT_TRUE(autostart.enable());  // again: still one entry
    ASSERT_TRUE(autostart.disable());
    EXPECT_FALSE(std::filesystem::exists(autostart.entry_path()));
    EXPECT_TRUE(autostart.disable());  // already gone is fine

    // With an empty configuration folder enable() must fail, since the entry's path would
    // otherwise be relative to the working folder.
    XdgAutostart unresolved({}, "/opt/q/quorvy-desktop");
    EXPECT_FALSE(unresolved.enable());
}

}  // namespace
}  // namespace quorvy::platform
