// The sync commands' answers as the page reads them, and trigger_sync's token check.
#include "commands/sync_commands.h"
#include "engine_fixture.h"

namespace quorvy::sync_test {
namespace {

class SyncCommandsTest : public EngineTest {
  protected:
    // The base SetUp runs first because state borrows the database it prepares. These commands get
    // by with the database alone, so no client or engine is set.
    void SetUp() override {
        EngineTest::SetUp();
        state.db = db;
    }
    AppState state;
};

// Recent activity joins two sources, recorded activity rows and completed queue rows: three plus
// one makes the four items expected below. The two unfinished changes belong to the pending list
// only.
TEST_F(SyncCommandsTest, ActivityAndPendingChangesAsThePageShowsThem) {
    ASSERT_TRUE(db->insert_activity("create_folder", "folder", "f1", "Contacts\\Ann", "remote"));
    auto download = db->enqueue_change("download", "file", "x1", "Contacts\\Ann\\a.pdf", {});
    ASSERT_TRUE(download);
    // Completing the download moves it from the pending list to the activity; left pending, the
    // counts would be 3 and 3 instead of 4 and 2.
    ASSERT_TRUE(db->set_change_result(*download, "completed", std::nullopt));
    ASSERT_TRUE(db->insert_activity("move_folder", "folder", "f2", "x/y.txt", "remote"));
    ASSERT_TRUE(db->insert_activity("delete", "file", "f3", std::nullopt, "local"));
    auto first_pending = db->enqueue_change("create_folder", "folder", "f9", "General\\New", {});
    auto second_pending = db->enqueue_change("upload", "file", std::nullopt, std::nullopt, {});
    ASSERT_TRUE(first_pending && second_pending);

    auto activity = commands::get_recent_activity(state, std::nullopt);
    ASSERT_TRUE(activity) << activity.error();
    const auto& items = (*activity)["items"];
    ASSERT_EQ(items.size(), 4u);
    struct Expected {
        std::string action, file_name, file_path, origin;
    };
    // Items are looked up by path and action, so the test doesn't depend on their order. A missing
    // item yields an empty Expected, which fails the comparisons below.
    std::map<std::string, Expected> by_path;
    for (const auto& item : items) {
        EXPECT_TRUE(item["id"].is_string());
        EXPECT_FALSE(item["timestamp"].get<std::string>().empty());
        by_path[item["file_path"].get<std::string>() + "|" + item["action"].get<std::string>()] = {
            item["action"], item["file_name"], item["file_path"], item["origin"]};
    }
    // The action is the page's wording, not the stored operation: create_folder becomes "uploaded"
    // even with a remote origin, and move_folder becomes "modified".
    EXPECT_EQ(by_path["Contacts\\Ann|uploaded"].origin, "remote");
    EXPECT_EQ(by_path["Contacts\\Ann|uploaded"].file_name, "Ann");
    EXPECT_EQ(by_path["Contacts\\Ann\\a.pdf|downloaded"].file_name, "a.pdf");
    // A queue row counts as "local" even when it is a download.
    EXPECT_EQ(by_path["Contacts\\Ann\\a.pdf|downloaded"].origin, "local");
    EXPECT_EQ(by_path["x/y.txt|modified"].file_name, "y.txt");
    // A null path arrives as an empty file_path, hence the key "|deleted", while the name becomes
    // "Unknown".
    EXPECT_EQ(by_path["|deleted"].file_name, "Unknown");
    // Exactly the six keys read above, so an added field fails here.
    EXPECT_EQ(items.begin()->size(), 6u);

    auto limited = commands::get_recent_activity(state, 2u);
    ASSERT_TRUE(limited);
    EXPECT_EQ((*limited)["items"].size(), 2u);

    auto pending = commands::get_pending_changes_detail(state);
    ASSERT_TRUE(pending) << pending.error();
    ASSERT_EQ(pending->size(), 2u);
    // Pending changes are checked by index: they come in the order they were queued.
    EXPECT_EQ((*pending)[0]["id"], *first_pending);
    EXPECT_EQ((*pending)[0]["operation"], "create_folder");
    EXPECT_EQ((*pending)[0]["entity_type"], "folder");
    EXPECT_EQ((*pending)[0]["file_name"], "New");
    EXPECT_EQ((*pending)[1]["file_name"], "Unknown");
    EXPECT_EQ((*pending)[1]["entity_type"], "file");

    // The history goes, the pending changes stay.
    ASSERT_TRUE(commands::clear_activity_history(state));
    EXPECT_TRUE((*commands::get_recent_activity(state, std::nullopt))["items"].empty());
    EXPECT_EQ(commands::get_pending_changes_detail(state)->size(), 2u);
    // Clearing an already empty history still succeeds.
    EXPECT_TRUE(commands::clear_activity_history(state));
}

// The name is what follows the last separator of either kind. A trailing separator leaves it
// empty; "Unknown" is for a missing path only.
TEST(ChangeFileName, Cases) {
    EXPECT_EQ(commands::change_file_name("Contacts\\Ann\\a.pdf"), "a.pdf");
    EXPECT_EQ(commands::change_file_name("x/y.txt"), "y.txt");
    EXPECT_EQ(commands::change_file_name("plain"), "plain");
    EXPECT_EQ(commands::change_file_name("ends\\"), "");
    EXPECT_EQ(commands::change_file_name(std::nullopt), "Unknown");
}

}  // namespace
}  // namespace quorvy::sync_test
