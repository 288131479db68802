// Pulling changes from the dev service: snapshot paging, the delta, resets, cursors and the
// classification of failed pulls.
#include <gtest/gtest.h>

#include "sync/remote/fetcher.h"
#include "sync_engine/engine_fixture.h"
#include "utils/time_format.h"
#include "utils/time_parse.h"

namespace quorvy::sync_test {
namespace {

// Adds helpers for driving pulls and for checking which sync requests they sent.
class RemoteFetcherTest : public EngineTest {
  protected:
    // One tracked row, so that a stored cursor is used.
    void track_something() {
        SyncState row;
        row.id = "file-jane-notes";
        row.type = "file";
        row.name = "Notes.txt";
        ASSERT_TRUE(db->upsert_sync_state(row));
    }
    // Returns copies of the requests whose path starts with the sync prefix, in recorded order.
    // Requests to other paths therefore do not disturb the counts and indexes that the tests
    // check.
    std::vector<dev_service::RecordedRequest> pulls() const {
        std::vector<dev_service::RecordedRequest> out;
        for (const auto& r : service->requests()) {
            if (r.path.rfind("/v2/desktop/sync/", 0) == 0) out.push_back(r);
        }
        return out;
    }
};

// Uses a fetch with the default page size as the yardstick for one limited to 4 records. The 15
// files and folders need at least four pages (4 + 4 + 4 + 3), and the merged result must hold as
// many of each kind as the first fetch.
TEST_F(RemoteFetcherTest, SnapshotOverSeveralPagesGathersEveryRecord) {
    auto one_page = fetch_snapshot(*api);
    ASSERT_TRUE(one_page);
    service->clear_requests();
    auto paged = fetch_snapshot(*api, 4);
    ASSERT_TRUE(paged) << paged.error().to_string();
    EXPECT_GE(pulls().size(), 4u);
    EXPECT_EQ(paged->files.size(), one_page->files.size());
    EXPECT_EQ(paged->folders.size(), one_page->folders.size());
    EXPECT_EQ(paged->files.size() + paged->folders.size(), 15u);
    ASSERT_TRUE(paged->contacts);
    EXPECT_EQ(paged->contacts->size(), 3u);
    // The merged result stands for a complete snapshot, so no paging state from the individual
    // pages may remain in it.
    EXPECT_FALSE(paged->has_more);
    EXPECT_FALSE(paged->cursor);
}

// The answer claims more data but gives no cursor to continue from. Asking again would fetch the
// same page without end, so paging stops after one request and still counts as a success.
TEST_F(RemoteFetcherTest, PageWithMoreButNoNewCursorEndsThePaging) {
    dev_service::FaultRule rule;
    rule.method = "GET";
    rule.path = "/v2/desktop/sync/snapshot";
    rule.status = 200;
    rule.body = R"({"status":"success","data":{"files":[],"folders":[],)"
                R"("serverTime":"2026-01-01T10:00:00.000Z","hasMore":true}})";
    rule.count = -1;
    service->add_fault(rule);
    auto paged = fetch_snapshot(*api);
    ASSERT_TRUE(paged);
    EXPECT_EQ(pulls().size(), 1u);
}

// A stored cursor is used only when at least one row is tracked. With an empty store a delta would
// leave out everything older than the cursor, so a snapshot is taken instead.
TEST_F(RemoteFetcherTest, StoredCursorIsSentInCursorFormAndEmptyStoreForcesASnapshot) {
    ASSERT_TRUE(db->set_setting("last_synced_at", "2024-05-01T10:00:00+02:00"));
    // Nothing tracked yet: a snapshot, and the setting stays.
    ASSERT_TRUE(pull_remote_changes(*api, *db));
    ASSERT_EQ(pulls().size(), 1u);
    EXPECT_EQ(pulls()[0].path, "/v2/desktop/sync/snapshot");
    EXPECT_EQ(**db->get_setting("last_synced_at"), "2024-05-01T10:00:00+02:00");

    track_something();
    service->clear_requests();
    ASSERT_TRUE(pull_remote_changes(*api, *db));
    const auto delta = pulls();
    ASSERT_EQ(delta.size(), 1u);
    EXPECT_EQ(delta[0].path, "/v2/desktop/sync/changes");
    auto since = delta[0].query.find("since");
    ASSERT_NE(since, delta[0].query.end());
    // 10:00 at offset +02:00 is 08:00 UTC. The value is converted for the request, written with
    // milliseconds and "Z".
    EXPECT_EQ(since->second, "2024-05-01T08:00:00.000Z");

    // Text that is not a time is handed back unchanged, while an empty setting reads as no cursor
    // at all.
    ASSERT_TRUE(db->set_setting("last_synced_at", "yesterday"));
    EXPECT_EQ(*read_sync_cursor(*db), "yesterday");
    ASSERT_TRUE(db->set_setting("last_synced_at", ""));
    EXPECT_EQ(*read_sync_cursor(*db), std::nullopt);
}

// The first request asks for changes and is told to reset; the second takes the snapshot within
// the same call, so the caller simply receives all 15 records. The old cursor is gone afterwards
// and cannot be sent again.
TEST_F(RemoteFetcherTest, ResetRequiredDeletesTheCursorAndTakesASnapshot) {
    track_something();
    ASSERT_TRUE(db->set_setting("last_synced_at", "2026-01-01T00:00:00.000Z"));
    service->request_reset();
    auto pulled = pull_remote_changes(*api, *db);
    ASSERT_TRUE(pulled);
    EXPECT_EQ(pulled->files.size() + pulled->folders.size(), 15u);
    EXPECT_FALSE(*db->get_setting("last_synced_at"));
    ASSERT_EQ(pulls().size(), 2u);
    EXPECT_EQ(pulls()[1].path, "/v2/desktop/sync/snapshot");
}

// Server trouble and a 404 on the delta both count as network errors, but a lost session has its
// own kind. The 500 carries two prefixes, one from each layer: "Network error: " and then "Server
// error: ".
TEST_F(RemoteFetcherTest, FailedPullsAreClassified) {
    track_something();
    ASSERT_TRUE(db->set_setting("last_synced_at", "2026-01-01T00:00:00.000Z"));
    fault("GET", "/v2/desktop/sync/changes", 500, 1);
    auto server_error = pull_remote_changes(*api, *db);
    ASSERT_FALSE(server_error);
    EXPECT_EQ(server_error.error().kind(), SyncError::Kind::Network);
    EXPECT_EQ(server_error.error().to_string().rfind("Network error: Server error: ", 0), 0u)
        << server_error.error().to_string();

    fault("GET", "/v2/desktop/sync/changes", 404, 1);
    EXPECT_EQ(pull_remote_changes(*api, *db).error(), SyncError::network("Not found"));

    // A 401 that the refresh cannot cure.
    service->revoke_sessions();
    EXPECT_EQ(pull_remote_changes(*api, *db).error(), SyncError::unauthenticated());
}

// The server's time is preferred and is cut to milliseconds: 10:00:00.123456 at +01:00 gives
// 09:00:00.123Z. If it cannot be parsed, as with "soon", the client's time is used, so there is
// always a valid cursor.
TEST(NextSyncCursor, ServerTimeInCursorFormElseTheClientTime) {
    ChangesResponse pulled;
    pulled.server_time = "2026-01-01T10:00:00.123456+01:00";
    const SystemTime client = *parse_rfc3339("2026-01-01T12:00:00Z");
    EXPECT_EQ(next_sync_cursor(pulled, client), "2026-01-01T09:00:00.123Z");
    pulled.server_time = "soon";
    EXPECT_EQ(next_sync_cursor(pulled, client), "2026-01-01T12:00:00.000Z");
}

// Extra fraction digits are cut, not rounded: .9999 stays at .999 instead of moving on to the next
// second. A negative offset is added to reach UTC, so 08:00 at -00:30 is 08:30. Lower-case letters
// and a space between date and time are accepted, but an impossible date, hour 24, an absent zone,
// a dot without digits and trailing text are refused.
TEST(ParseRfc3339, Cases) {
    struct Case {
        const char* text;
        const char* cursor;  // null: not a time
    };
    const Case cases[] = {
        {"2024-05-01T10:00:00+02:00", "2024-05-01T08:00:00.000Z"},
        {"2024-05-01T08:00:00.9999Z", "2024-05-01T08:00:00.999Z"},
        {"2024-05-01t08:00:00-00:30", "2024-05-01T08:30:00.000Z"},
        {"2024-05-01 08:00:00z", "2024-05-01T08:00:00.000Z"},
        {"2024-02-30T08:00:00Z", nullptr},
        {"2024-05-01T08:00:00", nullptr},
        {"2024-05-01T08:00:00.Z", nullptr},
        {"2024-05-01T24:00:00Z", nullptr},
        {"2024-05-01T08:00:00Z ", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_rfc3339(c.text);
        if (c.cursor == nullptr) {
            EXPECT_FALSE(parsed) << c.text;
        } else {
            ASSERT_TRUE(parsed) << c.text;
            EXPECT_EQ(format_cursor_time(*parsed), c.cursor);
        }
    }
}

}  // namespace
}  // namespace quorvy::sync_test
