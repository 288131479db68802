// The one way the program writes a new file into the drive: through an exclusive temporary file
// beside the target, renamed into place, with nothing left behind when it fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/file_ops.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace quorvy {
namespace {

namespace fs = std::filesystem;

using test::read_file;
using test::write_file;

// Runs the drive's file writer against real folders and checks both its result and what is left on
// disk. Each table case prepares a fresh folder, writes "new" through a temporary name chosen
// beforehand, then compares the error, the contents and the sorted folder listing. The listing
// includes dot names, so a leftover temporary file would show up. Two further tests cover a
// missing parent folder and a name at the length limit.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// One row of the table: the setup, the mode and the expected outcome. The names in names_after
// leave out a link planted at the temporary name, since the test removes that from the listing
// first.
struct WriteCase {
    const char* what;
    WriteMode mode;
    // Prepares the folder; `target` is drive/"a.txt", `temporary` the name the write goes through.
    std::function<void(const fs::path& target, const fs::path& temporary)> before;
    std::errc error;                       // std::errc{} for success
    std::vector<std::string> names_after;  // in the drive folder
};

TEST(FileWrite, GoesThroughAnExclusiveTemporaryFileAndLeavesNoTrace) {
    const auto nothing = [](const fs::path&, const fs::path&) {};
    const std::vector<WriteCase> cases = {
        {"a new file", WriteMode::NoReplace, nothing, std::errc{}, {"a.txt"}},
        {"no replacement of a file",
         WriteMode::NoReplace,
         [](const fs::path& target, const fs::path&) { write_file(target, "old"); },
         std::errc::file_exists,
         {"a.txt"}},
        {"no replacement of a dangling link",
         WriteMode::NoReplace,
         [](const fs::path& target, const fs::path&) {
             // Nothing exists at "gone", so a check that followed the link would find the target
             // free. The link itself must count as an existing entry.
             fs::create_symlink(target.parent_path() / "gone", target);
         },
         std::errc::file_exists,
         {"a.txt"}},
        {"a file replaced",
         WriteMode::Replace,
         [](const fs::path& target, const fs::path&) { write_file(target, "old"); },
         std::errc{},
         {"a.txt"}},
        {"a link replaced, its target untouched",
         WriteMode::Replace,
         [](const fs::path& target, const fs::path&) {
             // Points from drive/a.txt to the "outside" file one level above the drive. Writing
             // through the link would change that file, whereas renaming over it replaces only the
             // link.
             fs::create_symlink(target.parent_path().parent_path() / "outside", target);
         },
         std::errc{},
         {"a.txt"}},
        {"a folder is not replaced",
         WriteMode::Replace,
         [](const fs::path& target, const fs::path&) { fs::create_directories(target / "inner"); },
         std::errc::is_a_directory,
         {"a.txt"}},
        {"a link at the temporary name is not written through",
         WriteMode::Replace,
         [](const fs::path&, const fs::path& temporary) {
             // The temporary file must be created exclusively, so an entry already at that name
             // fails the write even in Replace mode, and no a.txt appears.
             fs::create_symlink(temporary.parent_path().parent_path() / "outside", temporary);
         },
         std::errc::file_exists,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const auto drive = tmp.path() / "drive";
        fs::create_directories(drive);
        write_file(tmp.path() / "outside", "outside");
        const auto target = drive / "a.txt";
        // Computed once and handed to both the setup and the write, so a planted link stands at
        // exactly the name the write will use.
        const auto temporary = temporary_path_beside(target);
        c.before(target, temporary);
        const bool planted = fs::is_symlink(fs::symlink_status(temporary));
        // symlink_status looks at the link itself, so a dangling link counts as present here.
        const bool was_there = fs::exists(fs::symlink_status(target));
        // Stays empty for links and folders; only a regular file has old contents to compare after
        // a failure.
        const auto before = was_there && fs::is_regular_file(fs::symlink_status(target))
                                ? read_file(target)
                                : std::string();

        auto written = make_system_file_ops()->write_file(target, "new", c.mode, temporary);

        // Checked in every case, as the file outside the drive must survive successes and failures
        // alike.
        EXPECT_EQ(read_file(tmp.path() / "outside"), "outside");
        auto names = names_in(drive);
        if (c.error == std::errc{}) {
            ASSERT_TRUE(written) << written.error().message();
            // Without following links, this proves that a link at the target became a real file.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
            EXPECT_EQ(read_file(target), "new");
        } else {
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error(), c.error) << written.error().message();
            if (!before.empty()) {
                EXPECT_EQ(read_file(target), before);
            }
        }
        // A link planted at the temporary name is someone else's: it stays.
        EXPECT_EQ(fs::is_symlink(fs::symlink_status(temporary)), planted);
        // For the planted link case this leaves an empty list, matching its expected names.
        if (planted) std::erase(names, temporary.filename().string());
        EXPECT_EQ(names, c.names_after);
    }
}

TEST(FileWrite, AMissingFolderFailsAsMissing) {
    TempDir tmp;
    // The folder "none" is never created, and the temporary file would have to stand in it too, so
    // the write must fail without making the folder.
    const auto target = tmp.path() / "none" / "a.txt";
    auto written = make_system_file_ops()->write_file(target, "new", WriteMode::NoReplace,
                                                      temporary_path_beside(target));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), std::errc::no_such_file_or_directory);
}

// A name at the file system's limit still has a temporary name that fits, cut short at a
// character's start, and that the clean-up of interrupted writes recognises.
TEST(FileWrite, ANameAtTheLimitGetsATemporaryNameThatFits) {
    // 229 single bytes plus 13 * 2 make 255, the usual limit for one name on Linux, counted in
    // bytes and not characters.
    std::string name(229, 'a');
    for (int i = 0; i < 13; ++i) name += "\xc3\xa9";  // "é", two bytes each: 255 in all
    ASSERT_EQ(name.size(), 255u);
    const auto temporary = temporary_name_for(name);
    EXPECT_LE(temporary.size(), 255u);
    EXPECT_TRUE(is_temporary_name(temporary));
    // The dot is followed by 231 bytes of the name, the 229 letters and one whole "é". That makes
    // 232 bytes and leaves at most 23 for the rest.
    EXPECT_EQ(temporary.substr(0, 232), "." + name.substr(0, 231));

    TempDir tmp;
    const auto target = tmp.path() / name;
    // A real write shows that the file system accepts both names, beyond what the length checks
    // say.
    auto written = make_system_file_ops()->write_file(target, "new", WriteMode::NoReplace,
                                                      temporary_path_beside(target));
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{name});
}

}  // namespace
}  // namespace quorvy
