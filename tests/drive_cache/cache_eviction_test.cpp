// Cache eviction with a real database and drive folder: the order and stop rule with a connected
// Cloud Files root (the recording backend), deletion without one, and the limit arithmetic.
#include "sync/tree/cache_eviction.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <map>
#include <set>

#include "database/connection.h"
#include "keyring/log_capture.h"
#include "sync/echo_suppression.h"
#include "test_support/recording_cloud_files.h"
#include "test_support/recording_suppression.h"
#include "test_support/world.h"
#include "utils/time_format.h"

namespace quorvy {
namespace {

// Checks which downloaded files a cache pass gives back once the sizes in their rows exceed a
// limit, and what is left on disk and in the database afterwards. The fixture opens a real
// database and drive folder; a test adds rows with matching files, runs evict_cache and reads the
// downloaded flags back. With the recording backend an eviction is a dehydration that leaves the
// file in place; without a backend the copy itself is deleted. Separate checks cover how the limit
// setting is parsed and turned into bytes.
constexpr std::int64_t kMiB = 1'048'576;

struct FileRow {
    std::string id;
    std::optional<std::int64_t> size;  // in the row
    // Decides the order of the pass. The tests use short texts such as "1" and "2", and a row
    // without a time goes before the rows that have one.
    std::optional<std::string> updated;
    bool pinned = false;
    // When false, the row still says downloaded but no file is written, which gives a row that
    // disagrees with the disk.
    bool on_disk = true;
};

class EvictionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test::WorldOptions options;
        options.drive_folder = "drive";
        ASSERT_TRUE(world.open_local(options));
        db = world.db;
        drive = world.drive;
        std::filesystem::create_directories(drive / "Contacts");
    }

    // Stores a synced, downloaded row at Contacts\<id>; on disk a file of `content_size` bytes
    // (the row's size unless given) written now, with the row's write time now.
    void add(const FileRow& f, std::optional<std::int64_t> content_size = std::nullopt) {
        SyncState row;
        row.id = f.id;
        row.type = "file";
        row.name = f.id;
        row.local_path = "Contacts\\" + f.id;
        row.size = f.size;
        row.local_updated_at = f.updated;
        row.is_downloaded = true;
        row.sync_status = "synced";
        if (f.on_disk) {
            // The temporary stream closes at the end of this statement, so the file has its final
            // size and time before the row is stamped below.
            std::ofstream(path_of(f.id), std::ios::binary) << std::string(
                static_cast<std::size_t>(content_size.value_or(f.size.value_or(0))), 'x');
        }
        // Taken after the file is written: deletion without a connected root spares copies
        // modified after this time, so an earlier stamp could make an untouched copy look edited.
        row.last_synced_at = format_cursor_time(std::chrono::system_clock::now());
        ASSERT_TRUE(db->upsert_sync_state(row));
        if (f.pinned) {
            ASSERT_TRUE(db->pin_file_row(f.id));
        }
    }

    std::filesystem::path path_of(const std::string& id) const { return drive / "Contacts" / id; }

    // Unwraps the query result and then the optional row without a check, so the id must have been
    // stored before.
    bool downloaded(const std::string& id) { return (**db->get_sync_state(id)).is_downloaded; }

    // Judges by the cleared flag and not by the disk, since a dehydrated file still exists.
    std::set<std::string> evicted_ids(const std::vector<FileRow>& rows) {
        std::set<std::string> out;
        for (const auto& f : rows)
            if (!downloaded(f.id)) out.insert(f.id);
        return out;
    }

    test::World world;
    std::shared_ptr<Database> db;
    std::filesystem::path drive;
    RecordingSuppression suppression;
};

// A connected root over the recording backend: files only need to exist, their contents are
// the backend's business.
class ConnectedEvictionTest : public EvictionTest {
  protected:
    CacheEviction connected() {
        // Each question about the connection uses up one read. The old value is compared, so a
        // count of 1 answers true once and false from then on.
        return {*db, suppression, [this] { return connected_reads-- > 0; }, backend.get()};
    }
    std::shared_ptr<testing::RecordingCloudFiles> backend =
        std::make_shared<testing::RecordingCloudFiles>();
    // The count is not refilled between passes of one test, so it has to cover all cases of the
    // table together.
    int connected_reads = 1'000;  // the root stays connected for this many reads
};

TEST_F(ConnectedEvictionTest, OrderAndStopRuleTable) {
    struct Case {
        const char* name;
        std::vector<FileRow> rows;
        std::int64_t limit_mb;
        std::set<std::string> evicted;
    };
    // The pass frees files in order until the excess is covered. For 4, 4 and 8 MiB with a limit
    // of 6 the excess is 10: after two files 8 are freed, which is too little, so the third goes
    // too. In the missing-file case the absent 4 MiB still count towards the total of 8; otherwise
    // the limit of 4 would already be met and "b" would stay.
    const std::vector<Case> cases = {
        {"at the limit nothing happens", {{"a", 4 * kMiB, "1"}, {"b", 6 * kMiB, "2"}}, 10, {}},
        {"a 10 MB excess over 4, 4, 8 takes all three",
         {{"a", 4 * kMiB, "1"}, {"b", 4 * kMiB, "2"}, {"c", 8 * kMiB, "3"}},
         6,
         {"a", "b", "c"}},
        {"a 10 MB excess over 8, 4 takes both",
         {{"a", 8 * kMiB, "1"}, {"b", 4 * kMiB, "2"}},
         2,
         {"a", "b"}},
        {"least recently filled first; a missing time sorts first",
         {{"a", 4 * kMiB, "3"}, {"b", 4 * kMiB, "1"}, {"c", 4 * kMiB, std::nullopt}},
         8,
         {"c"}},
        {"pinned files stay even when nothing else can be freed",
         {{"a", 10 * kMiB, "1", true}},
         0,
         {}},
        {"a file missing on disk is skipped and stays downloaded",
         {{"a", 4 * kMiB, "1", false, false}, {"b", 4 * kMiB, "2"}},
         4,
         {"b"}},
        {"sizeless files free nothing, so the loop goes on",
         {{"a", std::nullopt, "1"}, {"b", 4 * kMiB, "2"}},
         0,
         {"a", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases reuse the same ids, so nothing may carry over: a pin on "a" left from the
        // pinned case would keep the last case from evicting it.
        ASSERT_TRUE(db->clear_all_sync_data());
        std::filesystem::remove_all(drive / "Contacts");
        std::filesystem::create_directories(drive / "Contacts");
        backend->calls.clear();
        for (const auto& f : c.rows) {
            // One byte on disk stands against megabytes in the row, so the sums must come from the
            // rows and a connected pass must not insist on equal sizes.
            add(f, 1);
        }
        auto count = evict_cache(connected(), drive, c.limit_mb);
        ASSERT_TRUE(count) << count.error();
        EXPECT_EQ(*count, c.evicted.size());
        EXPECT_EQ(evicted_ids(c.rows), c.evicted);
        // Also shows that pinned and missing files are passed over before the backend is called.
        EXPECT_EQ(backend->calls_starting("dehydrate").size(), c.evicted.size());
        for (const auto& f : c.rows) EXPECT_EQ(std::filesystem::exists(path_of(f.id)), f.on_disk);
        EXPECT_TRUE(suppression.balanced());
    }
}

TEST_F(ConnectedEvictionTest, AFailedDehydrationIsSkippedAndNotCounted) {
    add({"a", 4 * kMiB, "1"}, 1);
    add({"b", 4 * kMiB, "2"}, 1);
    // The total is 8 MiB and the limit 4. "a" comes first but frees nothing when it fails, so the
    // pass has to go on to "b" to cover the excess.
    backend->fail_dehydrate.insert(path_of("a").string());
    testing::LogCapture log;
    auto count = evict_cache(connected(), drive, 4);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 1u);
    EXPECT_TRUE(log.contains(spdlog::level::warn,
                             "Failed to dehydrate Contacts\\a: CfDehydratePlaceholder failed: "
                             "injected"));
    EXPECT_TRUE(downloaded("a"));
    EXPECT_FALSE(downloaded("b"));
    // Suppression was opened for the failed file as well; the balance check below shows that it
    // was released again.
    EXPECT_TRUE(suppression.was_suppressed("Contacts\\a"));
    EXPECT_TRUE(suppression.balanced());
}

TEST_F(ConnectedEvictionTest, ARootDisconnectedBeforeTheDehydrationSkipsTheFile) {
    add({"a", 4 * kMiB, "1"}, 1);
    // The pass starts as connected, but the next read, before the dehydration, says otherwise. The
    // file must then be left alone, neither dehydrated nor deleted.
    connected_reads = 1;  // connected at the first read only
    auto count = evict_cache(connected(), drive, 0);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 0u);
    EXPECT_TRUE(downloaded("a"));
    EXPECT_TRUE(std::filesystem::exists(path_of("a")));
    EXPECT_TRUE(backend->calls_starting("dehydrate").empty());
    EXPECT_TRUE(suppression.balanced());
}

TEST_F(ConnectedEvictionTest, TheFileNamedToKeepIsLeftOutOfThePass) {
    add({"a", 4 * kMiB, "1"}, 1);
    add({"b", 4 * kMiB, "2"}, 1);
    // With the limit 0 both files would have to go, "a" first by its time; naming it spares it
    // although the cache stays above the limit.
    auto count = evict_cache(connected(), drive, 0, "a");
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 1u);
    EXPECT_TRUE(downloaded("a"));
    EXPECT_FALSE(downloaded("b"));
}

// Without a connected root the copies are deleted, but only when they are what the program
// wrote: same size as the row and not modified after the row's write time.
TEST_F(EvictionTest, StubModeDeletesOnlyUnchangedCopies) {
    add({"same", 5, "1"});
    add({"grown", 5, "2"}, 9);
    // The row has no size to compare the empty file with, so the copy cannot be shown to be
    // unchanged and stays.
    add({"sizeless", std::nullopt, "3"});
    add({"pinned", 5, "4", true});
    add({"touched", 5, "5"});
    // Edited after the row's write time.
    std::filesystem::last_write_time(
        path_of("touched"), std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
    // An empty connection check and no backend select deletion. The limit 0 keeps the pass from
    // stopping early, so each kept file is kept by its own rule.
    auto count = evict_cache({*db, suppression, {}, nullptr}, drive, 0);
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, 1u);
    EXPECT_FALSE(std::filesystem::exists(path_of("same")));
    EXPECT_FALSE(downloaded("same"));
    for (const char* kept : {"grown", "sizeless", "pinned", "touched"}) {
        SCOPED_TRACE(kept);
        EXPECT_TRUE(std::filesystem::exists(path_of(kept)));
        EXPECT_TRUE(downloaded(kept));
    }
    EXPECT_TRUE(suppression.was_suppressed("Contacts\\same"));
    EXPECT_TRUE(suppression.balanced());
}

TEST(CacheLimit, ArithmeticSaturatesAndTheSettingFallsBackTo5000) {
    EXPECT_EQ(cache_limit_bytes(0), 0u);
    EXPECT_EQ(cache_limit_bytes(-3), 0u);
    EXPECT_EQ(cache_limit_bytes(5000), 5'242'880'000u);
    // The product with 1,048,576 does not fit in 64 bits; wrapping round would turn the largest
    // limit into a small one and empty the cache.
    EXPECT_EQ(cache_limit_bytes(std::numeric_limits<std::int64_t>::max()),
              std::numeric_limits<std::uint64_t>::max());
    // Whole text or nothing: trailing letters, a negative number or one too large for 64 bits give
    // 5000, while "0" is a valid limit and must not be taken for a missing one.
    const std::vector<std::pair<std::optional<std::string>, std::int64_t>> settings = {
        {std::nullopt, 5000},
        {"abc", 5000},
        {"", 5000},
        {"-1", 5000},
        {"+7", 7},
        {"0", 0},
        {"12x", 5000},
        {"99999999999999999999", 5000},
    };
    for (const auto& [text, expected] : settings) {
        EXPECT_EQ(parse_cache_limit_mb(text), expected) << text.value_or("(missing)");
    }
}

TEST_F(ConnectedEvictionTest, HugeSizesAndLimitsDoNotOverflow) {
    const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
    // Both sizes together are 2^64 - 2, which an unsigned 64-bit sum still holds, and the
    // saturated limit of 2^64 - 1 lies just above it.
    add({"a", huge, "1"}, 1);
    add({"b", huge, "2"}, 1);
    // The sum of both exceeds the signed 64-bit range; the largest limit still holds it.
    auto none = evict_cache(connected(), drive, std::numeric_limits<std::int64_t>::max());
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
    // Works on the same rows, since the first pass changed none. "a" frees 2^63 - 1, half of the
    // excess, so "b" has to follow.
    auto all = evict_cache(connected(), drive, 0);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, 2u);
    EXPECT_FALSE(downloaded("a"));
    EXPECT_FALSE(downloaded("b"));
}

}  // namespace
}  // namespace quorvy
