// Snapshot pages, the delta feed and contact paging.
#include <set>

#include "dev_service_harness.h"

namespace quorvy::dev_service::testing {
namespace {

using SyncTest = DevServiceTest;

// Counts records that are not tombstones. The lookup is on a const value and cannot supply a
// missing key, so each record must carry isDeleted.
std::size_t live_count(const json& records) {
    std::size_t count = 0;
    for (const auto& record : records) count += record["isDeleted"] == false ? 1 : 0;
    return count;
}

TEST_F(SyncTest, SnapshotPagesCoverEveryLiveRecordOnceWithParentsFirst) {
    auto state = service->state();
    // One folder and one file deleted first, so the snapshot must leave them out.
    ASSERT_TRUE(service->delete_file("file-jane-notes"));
    ASSERT_TRUE(service->delete_folder("folder-jane-tax-2023-receipts"));
    // Read after both deletions, so the deleted records are tombstones by now and live_count
    // passes over them.
    state = service->state();
    auto expected = live_count(state["files"]) + live_count(state["folders"]);

    // Carried across pages, since a folder's parent may have come on an earlier page.
    std::set<std::string> seen_folders;
    std::size_t records = 0;
    int pages = 0;
    std::string target = "/desktop/sync/snapshot?limit=4";
    for (;;) {
        auto page = call("GET", target, alice.access_token);
        ASSERT_EQ(page.status, 200) << page.text;
        const auto& data = page.body["data"];
        ++pages;
        // The limit applies to files and folders together, not to each list.
        EXPECT_LE(data["files"].size() + data["folders"].size(), 4u);
        EXPECT_TRUE(data["serverTime"].is_string());
        // Contacts and companies ride on the first page only.
        EXPECT_EQ(data.contains("contacts"), pages == 1);
        EXPECT_EQ(data.contains("companies"), pages == 1);
        for (const auto& folder : data["folders"]) {
            // A folder without parentId is at the top and needs no check. For the others the
            // parent must already be in the set, so a client can create folders in the order they
            // arrive.
            if (folder.contains("parentId")) {
                EXPECT_TRUE(seen_folders.count(folder["parentId"])) << folder.dump();
            }
            // insert reports false for an id already present, so a folder sent twice fails here.
            EXPECT_TRUE(seen_folders.insert(folder["_id"].get<std::string>()).second);
            EXPECT_EQ(folder["isDeleted"], false);
        }
        for (const auto& file : data["files"]) {
            EXPECT_EQ(file["isDeleted"], false);
            EXPECT_EQ(file["account"], "acct-demo");
        }
        // Contacts and companies are left out, as they do not count towards the limit or the
        // expected total.
        records += data["files"].size() + data["folders"].size();
        // The last page has no cursor, so hasMore must be read before the cursor is used.
        if (!data["hasMore"].get<bool>()) {
            EXPECT_FALSE(data.contains("cursor"));
            break;
        }
        ASSERT_TRUE(data["cursor"].is_string());
        target = "/desktop/sync/snapshot?cursor=" + data["cursor"].get<std::string>() + "&limit=4";
        // Stops the loop if the cursor never leads to a last page; the test would otherwise hang.
        ASSERT_LT(pages, 10);
    }
    EXPECT_EQ(records, expected);
    // Rounds up: 9 records at 4 a page give (9 + 3) / 4 = 3 pages, and 8 give 11 / 4 = 2. An extra
    // empty page at the end would therefore fail.
    EXPECT_EQ(pages, static_cast<int>((expected + 3) / 4));

    EXPECT_EQ(call("GET", "/desktop/sync/snapshot?limit=0", alice.access_token).status, 400);
    EXPECT_EQ(call("GET", "/desktop/sync/snapshot?cursor=bogus&limit=4", alice.access_token).status,
              400);
}

TEST_F(SyncTest, DeltaReportsChangesMadeThroughTheApiAndTheAdminSideSinceTheCursor) {
    // The service stamps in milliseconds; steps of 5 ms keep each change clear of the cursors.
    service->advance_clock(std::chrono::milliseconds(5));
    auto first = call("GET", "/desktop/sync/snapshot?limit=1000", alice.access_token);
    // The snapshot's server time is the starting cursor of the feed, so a client can go from the
    // full listing to changes without a gap.
    auto cursor = first.body["data"]["serverTime"].get<std::string>();
    // The time has to be encoded for the query string: a bare "+" in an offset such as +02:00
    // would be read as a space.
    auto since = [&](const std::string& when) {
        return call("GET",
                    "/desktop/sync/changes?since=" + httplib::detail::encode_query_param(when),
                    alice.access_token);
    };
    // Nothing has changed since the snapshot, so the feed must not repeat what the client already
    // has.
    auto quiet = since(cursor);
    ASSERT_EQ(quiet.status, 200) << quiet.text;
    EXPECT_TRUE(quiet.body["data"]["files"].empty());
    EXPECT_TRUE(quiet.body["data"]["folders"].empty());
    EXPECT_EQ(quiet.body["data"]["hasMore"], false);

    service->advance_clock(std::chrono::milliseconds(5));
    // The first three changes go through the desktop API as alice, the next two straight to the
    // service object. The feed has to report both kinds.
    EXPECT_EQ(call("DELETE", "/desktop/files/file-jane-w2", alice.access_token).status, 200);
    EXPECT_EQ(call("PATCH", "/desktop/files/file-bluebird-ledger", alice.access_token,
                   {{"name", "Ledger 2024.csv"}})
                  .status,
              200);
    auto made = call("POST", "/desktop/folders", alice.access_token,
                     {{"name", "Payroll"}, {"companyId", "company-northwind"}});
    ASSERT_EQ(made.status, 201) << made.text;
    ASSERT_TRUE(service->delete_folder("folder-acme-contracts"));
    ASSERT_TRUE(service->remove_contact("contact-omar"));
    service->advance_clock(std::chrono::milliseconds(5));

    auto delta = since(cursor);
    ASSERT_EQ(delta.status, 200);
    // Keyed by id, since the test does not rely on the feed's order. Looking up an id that is
    // missing gives null, which fails the comparisons below.
    std::map<std::string, json> files;
    for (const auto& file : delta.body["data"]["files"]) files[file["_id"]] = file;
    std::map<std::string, json> folders;
    for (const auto& folder : delta.body["data"]["folders"]) folders[folder["_id"]] = folder;

    EXPECT_EQ(files["file-jane-w2"]["isDeleted"], true);
    EXPECT_EQ(files["file-bluebird-ledger"]["name"], "Ledger 2024.csv");
    EXPECT_EQ(files["file-bluebird-ledger"]["isDeleted"], false);
    // Deleting a folder deletes what lies below it; removing a contact removes its files.
    EXPECT_EQ(folders["folder-acme-contracts-signed"]["isDeleted"], true);
    // The sample data has this file locked by another user, which blocks a delete through the API,
    // yet deleting its folder on the service side still removes it.
    EXPECT_EQ(files["file-acme-nda"]["isDeleted"], true);
    EXPECT_EQ(files["file-omar-id"]["isDeleted"], true);
    EXPECT_EQ(folders[made.body["data"]["_id"].get<std::string>()]["company"], "company-northwind");
    // Four files: the deleted one, the renamed one, the one below the contracts folder and the
    // removed contact's. Three folders: the new one, the deleted one and its child. Any further
    // record would be an unrelated change leaking into the feed.
    EXPECT_EQ(files.size(), 4u);
    EXPECT_EQ(folders.size(), 3u);
    // The full contact list, so a client can prune the folder of a contact that is gone.
    std::set<std::string> contact_ids;
    for (const auto& contact : delta.body["data"]["contacts"]) contact_ids.insert(contact["_id"]);
    EXPECT_EQ(contact_ids, (std::set<std::string>{"contact-jane", "contact-bluebird"}));

    // Using the answer's own server time as the next cursor moves past the changes just read.
    auto later = since(delta.body["data"]["serverTime"].get<std::string>());
    EXPECT_TRUE(later.body["data"]["files"].empty());
    // Tombstones stay in the feed for any older cursor.
    EXPECT_EQ(since("2000-01-01T02:00:00+02:00").body["data"]["files"].size(),
              service->state()["files"].size());
    // A text that is not a time is refused, not treated as the beginning of the feed.
    EXPECT_EQ(since("yesterday").status, 400);

    // A reset is announced once: the next feed answer carries the flag and no files, and the one
    // after it, with the same cursor, is an ordinary answer again.
    service->request_reset();
    auto reset = since(cursor);
    EXPECT_EQ(reset.body["data"]["resetRequired"], true);
    EXPECT_TRUE(reset.body["data"]["files"].empty());
    EXPECT_FALSE(since(cursor).body["data"].contains("resetRequired"));
}

TEST_F(SyncTest, ContactPagesListContactsThenCompanies) {
    auto page1 = call("GET", "/desktop/contacts?page=1&limit=2", alice.access_token);
    ASSERT_EQ(page1.status, 200) << page1.text;
    // Contacts and companies share one count: 5 entries at 2 a page fill pages of 2, 2 and 1.
    EXPECT_EQ(page1.body["data"]["total"], 5);
    EXPECT_EQ(page1.body["data"]["pages"], 3);
    EXPECT_EQ(page1.body["data"]["page"], 1);
    EXPECT_EQ(page1.body["data"]["contacts"][0], (json{{"_id", "contact-jane"},
                                                       {"firstName", "Jane"},
                                                       {"lastName", "Doe"},
                                                       {"type", "individual"}}));
    // The last page holds only the fifth entry. It is a company, which has a businessName instead
    // of first and last names.
    auto page3 = call("GET", "/desktop/contacts?page=3&limit=2", alice.access_token);
    EXPECT_EQ(page3.body["data"]["contacts"], (json::array({{{"_id", "company-northwind"},
                                                             {"businessName", "Northwind Traders"},
                                                             {"type", "company"}}})));
    // A page past the end is an empty list, not an error, so a client may read on until nothing
    // comes. Page numbers start at 1, so page 0 is refused.
    EXPECT_TRUE(call("GET", "/desktop/contacts?page=4&limit=2", alice.access_token)
                    .body["data"]["contacts"]
                    .empty());
    EXPECT_EQ(call("GET", "/desktop/contacts?page=0&limit=2", alice.access_token).status, 400);
}

}  // namespace
}  // namespace quorvy::dev_service::testing
