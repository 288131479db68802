// Small rules of the queue: which API failures are retried, the resolver's cache key, and the
// rewrite of queued paths when the drive folder moves.
#include <gtest/gtest.h>

#include "sync/local/parent_resolver.h"
#include "sync/sync_error.h"
#include "sync_engine/engine_fixture.h"
#include "utils/unicode_key.h"

namespace quorvy::sync_test {
namespace {

// Maps each kind of API error to a network error, which is retried, or a rejected one, which is
// given up. Rejections by status are split: 408, 425 and 429 are retried because they can pass
// with time, while 409 is final. Missing authentication is retried too, but a forbidden request is
// not.
TEST(ClassifyApiError, RetriedOrGivenUp) {
    struct Case {
        ApiError error;
        SyncError expected;
    };
    const Case cases[] = {
        {ApiError::network("refused"), SyncError::network("Network error: refused")},
        {ApiError::unauthorized(), SyncError::network("Authentication required")},
        {ApiError::forbidden(), SyncError::rejected("Forbidden")},
        {ApiError::not_found(), SyncError::rejected("Not found")},
        {ApiError::rejected(408, "slow"), SyncError::network("Rejected (408): slow")},
        {ApiError::rejected(425, "early"), SyncError::network("Rejected (425): early")},
        {ApiError::rejected(429, "busy"), SyncError::network("Rejected (429): busy")},
        {ApiError::rejected(409, "locked"), SyncError::rejected("Rejected (409): locked")},
        {ApiError::server("down"), SyncError::network("Server error: down")},
        {ApiError::invalid_response("junk"), SyncError::network("Invalid response: junk")},
        {ApiError::invalid_request("bad name"), SyncError::rejected("Invalid request: bad name")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(classify_api_error(c.error), c.expected) << c.error.to_string();
}

// Both slash styles separate components, even when mixed in one path, and a doubled separator
// yields no empty component: "Contacts//Jane/x.pdf" gives three parts, not four.
TEST(ParentResolver, PathComponentsAndCacheKeys) {
    EXPECT_EQ(path_components("Contacts//Jane/x.pdf"),
              (std::vector<std::string>{"Contacts", "Jane", "x.pdf"}));
    EXPECT_EQ(path_components("Contacts\\Jane\\A/x.pdf"),
              (std::vector<std::string>{"Contacts", "Jane", "A", "x.pdf"}));
    // Composed and decomposed, upper and lower case: one key.
    const std::string composed = "Contacts/Jane/\xC3\x84rger";     // Ä
    // A hex escape runs on for as long as hex digits follow. It ends correctly here because "r" is
    // not one; a letter from a to f in that place would be taken into the escape.
    const std::string decomposed = "Contacts/Jane/A\xCC\x88rger";  // A + combining diaeresis
    const std::string lower = "Contacts/Jane/\xC3\xA4rger";        // ä
    EXPECT_EQ(nfc_lower_key(composed), nfc_lower_key(lower));
    EXPECT_EQ(nfc_lower_key(decomposed), nfc_lower_key(lower));
}

using QueueRootTest = EngineTest;

// Two category rows with different contacts claim the same local path. The resolver must report a
// retryable lookup failure instead of picking one, since a guess could put the upload under the
// wrong contact.
TEST_F(QueueRootTest, AContactFolderOfTwoContactsHasNoOwner) {
    for (const auto* contact : {"contact-jane", "contact-twin"}) {
        SyncState row;
        // The id is built from the contact so that the second upsert adds a row instead of
        // replacing the first.
        row.id = std::string("category_") + contact;
        row.type = "category";
        row.contact_id = contact;
        row.name = "Jane Doe";
        row.local_path = "Contacts\\Jane Doe";
        ASSERT_TRUE(db->upsert_sync_state(row));
    }
    ParentResolver resolver(*db, *api, clock);
    // The rows store the path with a backslash and the query uses a forward slash. The "Ambiguous
    // owner" text below shows that both rows were still matched.
    auto target = resolver.resolve_upload_target("Contacts/Jane Doe/new.pdf");
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error().kind(), ParentResolveError::Kind::LookupFailed);
    EXPECT_TRUE(target.error().retryable());
    EXPECT_NE(target.error().to_string().find("Ambiguous owner"), std::string::npos);
}

// Three queued changes mark the limits of the rewrite: one pending under the old root, one
// completed under it, and one pending in a sibling folder whose path merely begins with the same
// characters, "/old/Drive2".
TEST_F(QueueRootTest, MovedDriveFolderKeepsQueuedChangesReachable) {
    auto pending = db->enqueue_change("upload", "file", std::nullopt, "/old/Drive/General/a.txt",
                                      std::nullopt);
    auto done = db->enqueue_change("upload", "file", std::nullopt, "/old/Drive/General/b.txt",
                                   std::nullopt);
    auto sibling =
        db->enqueue_change("upload", "file", std::nullopt, "/old/Drive2/c.txt", std::nullopt);
    ASSERT_TRUE(pending && done && sibling);
    ASSERT_TRUE(db->set_change_result(*done, "completed", std::nullopt));
    // The old root ends in a slash and the new one does not, yet the joined path must have exactly
    // one: "/old/Drive/General/a.txt" becomes "/new/Place/Drive/General/a.txt". A plain text
    // prefix match on "/old/Drive" would also have changed the sibling.
    auto moved = db->rewrite_queued_root("/old/Drive/", "/new/Place/Drive");
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, 1);
    auto rows = db->list_pending_changes();
    // The completed change is no longer pending, so a.txt and c.txt are left, in the order they
    // were queued.
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].local_path, "/new/Place/Drive/General/a.txt");
    EXPECT_EQ((*rows)[1].local_path, "/old/Drive2/c.txt");
    // History keeps the path it had.
    EXPECT_EQ(db->list_recent_activity(-1)->at(0).local_path, "/old/Drive/General/b.txt");
}

}  // namespace
}  // namespace quorvy::sync_test
