// The lock commands and the renewal loop against the dev service, which lets locks lapse
// lock_ttl (600 s of its clock) after they were taken or last renewed.
#include <gtest/gtest.h>

#include "lock_support.h"

namespace quorvy::file_locks_test {
namespace {

using nlohmann::json;

// Runs the lock commands through the registry and checks both their answers and the requests the
// service recorded. Two clocks are involved: pass() moves the lock book's clock once a loop waits
// on it, while advance_clock() moves the service's, by which locks lapse. Renewals happen on
// another thread, so their effects are awaited with eventually(). The fixture empties the request
// log at the end of its setup, so counts start with a test's own calls.
const std::string kFile = "file-jane-notes";
const std::string kLockPath = "/v2/desktop/files/file-jane-notes/lock";

// Builds a rule that makes the service give this reply to the method and path; fields not set
// here, such as delay, keep their defaults.
dev_service::FaultRule answer(std::string method, std::string path, int status, std::string body) {
    dev_service::FaultRule rule;
    rule.method = std::move(method);
    rule.path = std::move(path);
    rule.status = status;
    rule.body = std::move(body);
    return rule;
}

TEST_F(LockTest, LockStatusListAndUnlock) {
    auto locked = run("lock_file", {{"fileId", kFile}});
    ASSERT_TRUE(locked) << locked.error();
    // Comparing the keys as a sequence checks the order of the fields as well as their names.
    std::vector<std::string> keys;
    for (auto& [key, value] : locked->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"file_id", "is_locked", "locked_by", "locked_by_name",
                                              "locked_at", "expires_at", "client_id"}));
    EXPECT_EQ((*locked)["file_id"], kFile);
    EXPECT_EQ((*locked)["locked_by"], "user-alice");
    EXPECT_EQ((*locked)["is_locked"], true);
    EXPECT_TRUE(state->file_locks->renewing(kFile));

    // The service's order; the fixture holds a lock of another user as well.
    auto listed = [&]() -> std::vector<json> {
        auto all = run("get_all_locks");
        // ASSERT_TRUE can't be used in a lambda that returns a value, so a failed call is reported
        // here and value_or then supplies an empty list to loop over.
        EXPECT_TRUE(all) << all.error();
        std::vector<json> mine;
        for (const auto& lock : all.value_or(json::array())) {
            EXPECT_EQ(lock["is_locked"], true);
            if (lock["file_id"] == kFile) mine.push_back(lock);
        }
        return mine;
    };
    EXPECT_EQ(listed(), (std::vector<json>{*locked}));

    ASSERT_TRUE(run("unlock_file", {{"fileId", kFile}}));
    EXPECT_FALSE(state->file_locks->renewing(kFile));
    EXPECT_EQ(count("DELETE", kLockPath), 1u);
    auto status = run("get_lock_status", {{"fileId", kFile}});
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["is_locked"], false);
    EXPECT_EQ((*status)["file_id"], kFile);
    EXPECT_EQ((*status)["locked_by"], nullptr);
    EXPECT_EQ((*status)["client_id"], nullptr);
    EXPECT_TRUE(listed().empty());
    // Unlocking a file without tasks still asks the service.
    EXPECT_TRUE(run("unlock_file", {{"fileId", kFile}}));
    // The count runs from the start of the test: one DELETE from the first unlock and one from
    // this.
    EXPECT_EQ(count("DELETE", kLockPath), 2u);
}

TEST_F(LockTest, FailuresCarryTheServiceText) {
    // The lock is placed directly on the service under another user, so the command, signed in as
    // Alice, meets a conflict.
    ASSERT_TRUE(service->lock_file_as(kFile, "user-bob"));
    auto refused = run("lock_file", {{"fileId", kFile}});
    ASSERT_FALSE(refused);
    // rfind with position 0 can match only at the start, so a result of 0 means the text begins
    // with this prefix.
    EXPECT_EQ(refused.error().rfind("Failed to lock file: ", 0), 0u) << refused.error();
    EXPECT_NE(refused.error().find("409"), std::string::npos) << refused.error();
    EXPECT_FALSE(state->file_locks->renewing(kFile));

    auto missing = run("get_lock_status", {{"fileId", "no-such-file"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().rfind("Failed to get lock status: ", 0), 0u) << missing.error();
    service->add_fault(answer("GET", "/v2/desktop/locks", 500, ""));
    auto list = run("get_all_locks");
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().rfind("Failed to list locks: ", 0), 0u) << list.error();
}

TEST_F(LockTest, FileNamesComeFromTheRowsThatExist) {
    add_row("file-a", std::string("General\\a.txt"));
    auto names = run("get_file_names", {{"fileIds", {"file-a", "file-unknown"}}});
    ASSERT_TRUE(names) << names.error();
    // add_row names a row after its id, so "file-a" gives "file-a.txt" and not the "a.txt" of its
    // path. The id without a row is left out of the answer and doesn't make the call fail.
    EXPECT_EQ(*names, json({{"file-a", "file-a.txt"}}));
    EXPECT_EQ(*run("get_file_names", {{"fileIds", json::array()}}), json::object());
}

TEST_F(LockTest, RenewalKeepsTheLockAliveAcrossTheServiceTtl) {
    ASSERT_TRUE(run("lock_file", {{"fileId", kFile}}));
    // 1000 s of the service's clock pass, beyond its 600 s ttl; renewals in between keep it.
    for (int step = 0; step < 2; ++step) {
        // Taken before the clock moves, so that the wait below ends only on a new renewal. Jumping
        // the service's clock before that renewal arrived could let the lock lapse. Counted from
        // the start, a renewal near 0 s holds the lock until 600 s, the next at 500 s until 1100
        // s, and the loop ends at 1000 s.
        const auto before = count("PATCH", kLockPath);
        pass(fast_timings().renew_interval);
        ASSERT_TRUE(eventually([&] { return count("PATCH", kLockPath) > before; }));
        service->advance_clock(500s);
    }
    pass(fast_timings().renew_interval);
    ASSERT_TRUE(eventually([&] { return count("PATCH", kLockPath) >= 3; }));
    EXPECT_TRUE(locked_on_server(kFile));
    for (const auto& r : service->requests()) {
        if (r.method != "PATCH") continue;
        // The body of a renewal holds clientId and nothing else.
        EXPECT_EQ(json::parse(r.body).size(), 1u);
        EXPECT_TRUE(json::parse(r.body)["clientId"].is_string());
    }

    // Without renewal the lock lapses: the loop is what kept it.
    ASSERT_TRUE(run("unlock_file", {{"fileId", kFile}}));
    ASSERT_TRUE(run("lock_file", {{"fileId", kFile}}));
    state->file_locks->stop(kFile);
    // The lock was taken anew just above, so its 600 s run from the service's present time and 601
    // s is just past them.
    service->advance_clock(601s);
    EXPECT_FALSE(locked_on_server(kFile));
}

TEST_F(LockTest, RenewalEndsOnRefusalOrNotRenewedAnswer) {
    struct Case {
        const char* name;
        int status;
        std::string body;
    };
    // A 200 status alone doesn't keep the loop going: it also ends when renewed is false, even
    // with an expiresAt, and when renewed is true but expiresAt is absent.
    const std::vector<Case> cases = {
        {"not renewed", 200,
         R"({"status":"success","data":{"renewed":false,"expiresAt":"2030-01-01T00:00:00Z"}})"},
        {"refused", 409, ""},
        {"no expiresAt", 200, R"({"status":"success","data":{"renewed":true}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service->clear_requests();
        // Set before the lock is taken, so that the first renewal already meets this answer.
        service->add_fault(answer("PATCH", kLockPath, c.status, c.body));
        ASSERT_TRUE(run("lock_file", {{"fileId", kFile}}));
        pass(fast_timings().renew_interval);
        ASSERT_TRUE(eventually([&] { return !state->file_locks->renewing(kFile); }));
        // Three more intervals: nothing waits any more, nothing more is sent.
        EXPECT_EQ(clock->waiting(), 0u);
        clock->advance(3 * fast_timings().renew_interval);
        EXPECT_EQ(count("PATCH", kLockPath), 1u);
        // Ends the lock on the service too, so that the next case starts from an unlocked file.
        ASSERT_TRUE(run("unlock_file", {{"fileId", kFile}}));
    }
}

TEST_F(LockTest, ReleaseAllStopsTasksAndReleasesEveryRecordedLock) {
    const std::string other = "file-jane-w2";
    ASSERT_TRUE(run("lock_file", {{"fileId", kFile}}));
    ASSERT_TRUE(run("lock_file", {{"fileId", other}}));
    // One of the two releases fails, to show that release_all still sends the other and ends both
    // renewals.
    service->add_fault(answer("DELETE", "/v2/desktop/files/file-jane-w2/lock", 500, ""));
    state->file_locks->release_all();
    EXPECT_FALSE(state->file_locks->renewing(kFile));
    EXPECT_FALSE(state->file_locks->renewing(other));
    EXPECT_EQ(count("DELETE", kLockPath), 1u);
    EXPECT_EQ(count("DELETE", "/v2/desktop/files/file-jane-w2/lock"), 1u);
    EXPECT_FALSE(locked_on_server(kFile));
    // Nothing left: a second call sends nothing.
    service->clear_requests();
    // The failed release isn't tried again: its lock is dropped from the records like the one that
    // was released.
    state->file_locks->release_all();
    EXPECT_TRUE(service->requests().empty());
}

}  // namespace
}  // namespace quorvy::file_locks_test
