// The case-insensitive "what stands at this path" of the drive build: its answers, and that a
// folder's current listing answers each name with one stat of the folder and no lstat per name.
#include "sync/tree/entry_lookup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "test_support/temp_dir.h"

namespace quorvy::sync_test {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& path) {
    std::ofstream(path) << "x";
}

// The folder's change time set well into the past, so that any later change moves it whatever
// the clock's granularity.
void age(const fs::path& folder) {
    fs::last_write_time(folder, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
}

class EntryLookupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(folder);
        touch(folder / "Report.PDF");
        touch(folder / "notes.txt");
        fs::create_directory(folder / "Sub");
        age(folder);
    }
    TempDir dir;
    fs::path folder = dir.path() / "Contacts";
    EntryLookup lookup;
};

TEST_F(EntryLookupTest, AnswersEachNameFromTheFolderListing) {
    const struct {
        const char* asked;
        const char* found;  // nullptr: nothing stands there
    } cases[] = {
        {"notes.txt", "notes.txt"},   {"Report.PDF", "Report.PDF"},
        {"report.pdf", "Report.PDF"}, {"SUB", "Sub"},
        {"missing.txt", nullptr},     {"notes.txt.bak", nullptr},
    };
    ASSERT_TRUE(lookup.find(folder / "notes.txt"));  // lists the folder once
    const std::size_t listed = lookup.file_system_calls();
    for (const auto& c : cases) {
        const std::size_t before = lookup.file_system_calls();
        const auto found = lookup.find(folder / c.asked);
        if (c.found) {
            ASSERT_TRUE(found) << c.asked;
            EXPECT_EQ(*found, folder / c.found) << c.asked;
        } else {
            EXPECT_FALSE(found) << c.asked;
        }
        // The folder's stat only: neither the asked name nor the listed spelling is probed.
        EXPECT_EQ(lookup.file_system_calls() - before, 1u) << c.asked;
    }
    EXPECT_LE(listed, 3u);  // the first question: the folder's stat and one read of it
}

TEST_F(EntryLookupTest, SeesWhatOthersChangedSinceTheListing) {
    ASSERT_FALSE(lookup.find(folder / "new.txt"));
    ASSERT_TRUE(lookup.find(folder / "notes.txt"));
    touch(folder / "New.TXT");
    fs::remove(folder / "notes.txt");
    EXPECT_EQ(lookup.find(folder / "new.txt"), folder / "New.TXT");
    EXPECT_FALSE(lookup.find(folder / "notes.txt"));
}

TEST_F(EntryLookupTest, KeepsItsOwnEntriesWithoutListingAgain) {
    ASSERT_FALSE(lookup.find(folder / "mine.txt"));
    touch(folder / "mine.txt");
    lookup.note_created(folder / "mine.txt");
    const std::size_t before = lookup.file_system_calls();
    EXPECT_EQ(lookup.find(folder / "MINE.txt"), folder / "mine.txt");
    EXPECT_EQ(lookup.file_system_calls() - before, 1u);
}

TEST_F(EntryLookupTest, FreshAndMissingFoldersAnswerByTheExactName) {
    const fs::path fresh = folder / "Fresh";
    fs::create_directory(fresh);
    lookup.mark_fresh(fresh);
    touch(fresh / "a.txt");
    EXPECT_EQ(lookup.find(fresh / "a.txt"), fresh / "a.txt");
    EXPECT_FALSE(lookup.find(fresh / "A.TXT"));  // the program spelled it; no listing
    EXPECT_FALSE(lookup.find(dir.path() / "gone" / "a.txt"));
}

}  // namespace
}  // namespace quorvy::sync_test
