// File locks: one held by another user, and one taken, renewed, lapsed and released.
#include "dev_service_harness.h"

namespace quorvy::dev_service::testing {
namespace {

// Fixes the lock lifetime at 600 s, which the clock steps in the renewal test are worked out from.
class LocksTest : public DevServiceTest {
  protected:
    Options options() override {
        Options o;
        o.lock_ttl = std::chrono::seconds(600);
        return o;
    }
};

// The lock is part of the sample data, so nobody has to take it first. Alice's requests are
// otherwise valid, which leaves the lock as the reason for each 409.
TEST_F(LocksTest, LockHeldByAnotherUserRefusesEveryChange) {
    auto status = call("GET", "/desktop/files/file-acme-nda/lock", alice.access_token);
    ASSERT_EQ(status.status, 200) << status.text;
    const auto& data = status.body["data"];
    EXPECT_EQ(data["isLocked"], true);
    EXPECT_EQ(data["lockedBy"], "user-bob");
    EXPECT_EQ(data["lockedByName"], "Bob Baker");
    EXPECT_FALSE(data.contains("clientId")) << "only the holder learns the client id";

    const std::string lock = "/desktop/files/file-acme-nda/lock";
    EXPECT_EQ(call("POST", lock, alice.access_token, json::object()).status, 409);
    // Even with a client id in the body, renewal is refused to a user who does not hold the lock.
    EXPECT_EQ(call("PATCH", lock, alice.access_token, {{"clientId", "guess"}}).status, 409);
    EXPECT_EQ(call("DELETE", lock, alice.access_token).status, 409);
    // The lock guards the file as well as its own endpoint: renaming, deleting and asking for an
    // upload address are all refused.
    EXPECT_EQ(
        call("PATCH", "/desktop/files/file-acme-nda", alice.access_token, {{"name", "Mine.pdf"}})
            .status,
        409);
    EXPECT_EQ(call("DELETE", "/desktop/files/file-acme-nda", alice.access_token).status, 409);
    EXPECT_EQ(
        call("POST", "/desktop/files/file-acme-nda/upload-url", alice.access_token, json::object())
            .status,
        409);

    auto all = call("GET", "/desktop/locks", alice.access_token);
    // Still exactly one lock, so the refused POST above left none behind. Fatal, because element 0
    // is read next.
    ASSERT_EQ(all.body["data"].size(), 1u);
    EXPECT_EQ(all.body["data"][0]["fileId"], "file-acme-nda");
    for (const char* key : {"lockedBy", "lockedByName", "lockedAt", "expiresAt", "clientId"}) {
        EXPECT_TRUE(all.body["data"][0][key].is_string()) << key;
    }
}

TEST_F(LocksTest, OwnLockRenewsWithItsClientIdAndLapsesWithoutRenewal) {
    const std::string lock = "/desktop/files/file-jane-notes/lock";
    // The request names no client id; the service supplies one, and the holder has to keep it for
    // renewal.
    auto taken = call("POST", lock, alice.access_token, json::object());
    ASSERT_EQ(taken.status, 200) << taken.text;
    auto client_id = taken.body["data"]["clientId"].get<std::string>();
    EXPECT_EQ(taken.body["data"]["lockedBy"], "user-alice");
    // Taking it again extends it under the same client id.
    EXPECT_EQ(call("POST", lock, alice.access_token, json::object()).body["data"]["clientId"],
              client_id);

    auto bob = service->sign_in_directly("user-bob").value();
    EXPECT_EQ(call("POST", lock, bob.access_token, json::object()).status, 409);
    // An id that does not match the lock is a conflict, 409, while a request with no id at all is
    // malformed, 400.
    EXPECT_EQ(call("PATCH", lock, alice.access_token, {{"clientId", "other"}}).status, 409);
    EXPECT_EQ(call("PATCH", lock, alice.access_token, json::object()).status, 400);

    // Counting from the moment the lock was taken: renewal at 300 s moves its end from 600 s to
    // 900 s. The next step reaches 800 s, where the lock would be gone without the renewal but
    // still holds.
    service->advance_clock(std::chrono::seconds(300));
    auto renewed = call("PATCH", lock, alice.access_token, {{"clientId", client_id}});
    ASSERT_EQ(renewed.status, 200) << renewed.text;
    EXPECT_EQ(renewed.body["data"]["renewed"], true);
    service->advance_clock(std::chrono::seconds(500));
    EXPECT_EQ(call("GET", lock, bob.access_token).body["data"]["isLocked"], true);

    // Now at 901 s, one second past the renewed end. The lock lapses by time alone, and the status
    // answer drops all fields about the holder.
    service->advance_clock(std::chrono::seconds(101));
    EXPECT_EQ(call("GET", lock, alice.access_token).body["data"],
              (json{{"isLocked", false}, {"fileId", "file-jane-notes"}}));
    // Renewal cannot bring a lapsed lock back, even with the right client id; the file has to be
    // locked afresh, as the next line does.
    EXPECT_EQ(call("PATCH", lock, alice.access_token, {{"clientId", client_id}}).status, 409);

    ASSERT_EQ(call("POST", lock, alice.access_token, json::object()).status, 200);
    EXPECT_EQ(call("DELETE", lock, alice.access_token).body["data"]["released"], true);
    // Releasing twice is harmless: the second call reports that there was nothing to release.
    EXPECT_EQ(call("DELETE", lock, alice.access_token).body["data"]["released"], false);
    EXPECT_EQ(
        call("POST", "/desktop/files/no-such-file/lock", alice.access_token, json::object()).status,
        404);
}

}  // namespace
}  // namespace quorvy::dev_service::testing
