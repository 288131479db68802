// The token refresh: its outcomes, the one resend after a 401, the once-per-sign-in notices and
// the serialisation of concurrent refreshes.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>

#include "desktop_support/fake_desktop.h"
#include "keyring/log_capture.h"
#include "rest/rest_support.h"

namespace quorvy::rest_test {
namespace {

using nlohmann::json;
using Kind = ApiError::Kind;

constexpr const char* kRefreshPath = "/v2/desktop/auth/refresh";
constexpr const char* kLocksPath = "/v2/desktop/locks";
// An empty list in the service's envelope. The other members keep their defaults, so it goes out
// at once as JSON.
const Answer kLocksOk{200, R"({"data":[]})"};

// Client, event sink, scripted service and store for one test. Members are destroyed in reverse
// order, so the client goes before the sink its emitter was made for and before the service it
// calls.
class RefreshTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The refresh token goes into the store only and is not handed to the client, so a refresh
        // in these tests has to look it up there first.
        ASSERT_TRUE(store->set(kApplicationId, kRefreshTokenUser, "refresh-1"));
        client = std::make_unique<ApiClient>(client_options(service.base_url(), store));
        client->set_app_handle(ApiClient::emitter_for(events));
    }

    // Returns the names in the order they were emitted. The payload check sits here so that a test
    // comparing names also fails when a notice carries data.
    std::vector<std::string> event_names() const {
        std::vector<std::string> names;
        for (const auto& [name, payload] : events.events()) {
            EXPECT_TRUE(payload.is_null());
            names.push_back(name);
        }
        return names;
    }

    // Answers 401 to the bearer token "old" and the list to any other.
    void locks_reject_old_token() {
        service.on("GET", kLocksPath, [](const Received& r) {
            // The header is an optional, so a request with no bearer token compares unequal and
            // gets the list as well.
            if (r.header("authorization") == "Bearer old") return Answer{401, "expired"};
            return kLocksOk;
        });
    }

    std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
    ScriptedService service;
    testing::FakeEventSink events;
    std::unique_ptr<ApiClient> client;
};

struct OutcomeCase {
    const char* name;
    Answer answer;
    RefreshOutcome outcome;
};

TEST_F(RefreshTest, OutcomeOfEachRefreshAnswer) {
    // The success comes first on purpose: the later cases share the store, so the check after the
    // loop also shows that no failed refresh overwrote "new-access". The 500 case carries a
    // revoked body yet counts as Failed, so the status decides before the error type does.
    const OutcomeCase cases[] = {
        {"success with data", {200, refreshed_body("new-access")}, RefreshOutcome::Refreshed},
        {"status not success",
         {200, R"({"status":"error","data":{"accessToken":"x"}})"},
         RefreshOutcome::Failed},
        {"no data", {200, R"({"status":"success"})"}, RefreshOutcome::Failed},
        {"unreadable 2xx", {200, "not json"}, RefreshOutcome::Failed},
        {"401 revoked", {401, R"({"error":{"type":"AccessRevoked"}})"}, RefreshOutcome::Revoked},
        {"401 other type",
         {401, R"({"error":{"type":"SessionExpired"}})"},
         RefreshOutcome::Expired},
        {"401 without error", {401, R"({"message":"x"})"}, RefreshOutcome::Expired},
        {"401 empty body", {401, ""}, RefreshOutcome::Expired},
        {"403 revoked", {403, R"({"error":{"type":"AccessRevoked"}})"}, RefreshOutcome::Revoked},
        {"403 not an envelope", {403, "[1]"}, RefreshOutcome::Expired},
        {"500", {500, R"({"error":{"type":"AccessRevoked"}})"}, RefreshOutcome::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.on("POST", kRefreshPath, c.answer);
        // A new client per case keeps an access token from an earlier case out of memory, while
        // the store stays shared.
        ApiClient fresh(client_options(service.base_url(), store));
        fresh.set_access_token("old");
        EXPECT_EQ(fresh.refresh_access_token(), c.outcome);
        const bool refreshed = c.outcome == RefreshOutcome::Refreshed;
        // Any outcome but Refreshed must leave the token in memory as it was.
        EXPECT_EQ(fresh.get_access_token(), refreshed ? "new-access" : "old");
    }
    // The refresh call itself: no bearer token, the client header, the body alone.
    for (const auto& r : service.received("POST", kRefreshPath)) {
        EXPECT_EQ(r.header("authorization"), std::nullopt);
        EXPECT_EQ(r.header("x-desktop-secret"), kSecret);
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(r.body, R"({"refreshToken":"refresh-1"})");
    }
    // Only the access token is replaced, in memory and in the store.
    EXPECT_EQ(store->peek(kApplicationId, kAccessTokenUser), "new-access");
    EXPECT_EQ(store->peek(kApplicationId, kRefreshTokenUser), "refresh-1");

    // Nothing is expected to listen on this port, so the refresh gets no HTTP answer at all. That
    // counts as Failed, not as a lost session.
    ApiClient unreachable(client_options("http://127.0.0.1:1/v2", store));
    EXPECT_EQ(unreachable.refresh_access_token(), RefreshOutcome::Failed);
}

TEST_F(RefreshTest, RefreshTokenComesFromMemoryElseTheStore) {
    service.on("POST", kRefreshPath, Answer{200, refreshed_body("a2")});
    ASSERT_EQ(client->refresh_access_token(), RefreshOutcome::Refreshed);
    // Found in the store once, then kept in memory.
    ASSERT_TRUE(store->remove(kApplicationId, kRefreshTokenUser));
    // With the store entry gone, this refresh can only succeed from the copy the first one left in
    // memory.
    ASSERT_EQ(client->refresh_access_token(), RefreshOutcome::Refreshed);
    EXPECT_EQ(service.received("POST", kRefreshPath).back().body,
              R"({"refreshToken":"refresh-1"})");

    testing::LogCapture logs;
    // Clears the copy in memory. The store entry is already removed, so both sources are now
    // empty.
    client->set_refresh_token(std::nullopt);
    EXPECT_EQ(client->refresh_access_token(), RefreshOutcome::Failed);
    // Still the two earlier requests: without a refresh token the client gives up before sending
    // anything.
    EXPECT_EQ(service.received("POST", kRefreshPath).size(), 2u);
    EXPECT_TRUE(logs.contains(spdlog::level::warn, "No refresh token available for token refresh"));
}

TEST_F(RefreshTest, TokenTheStoreRefusesIsStillUsed) {
    const std::string long_token(1281, 'a');
    service.on("POST", kRefreshPath, Answer{200, refreshed_body(long_token)});
    // A known older value, so that the check below can tell a refused write from one that went
    // through.
    ASSERT_TRUE(store->set(kApplicationId, kAccessTokenUser, "old"));
    testing::LogCapture logs;
    EXPECT_EQ(client->refresh_access_token(), RefreshOutcome::Refreshed);
    EXPECT_EQ(client->get_access_token(), long_token);
    EXPECT_EQ(store->peek(kApplicationId, kAccessTokenUser), "old");
    bool warned = false;
    for (const auto& line : logs.lines()) {
        // Only the start of the line is compared, because the text after the colon is the store's
        // own reason.
        warned |= line.level == spdlog::level::warn &&
                  line.text.rfind("Failed to store refreshed token in keyring: ", 0) == 0;
        // Checked on the lines of all levels: the refused token must not leak into the log through
        // the error text.
        EXPECT_EQ(line.text.find(long_token), std::string::npos);
    }
    EXPECT_TRUE(warned);
}

TEST_F(RefreshTest, UnauthorizedCallIsRefreshedAndSentOnceMore) {
    locks_reject_old_token();
    service.on("POST", kRefreshPath, Answer{200, refreshed_body("new")});
    client->set_access_token("old");
    testing::LogCapture logs;
    // The path is relative to the base URL, which already ends in "/v2", so the service sees
    // kLocksPath.
    auto answer = client->api_get<ApiResponse<std::vector<AcquireLockData>>>("/desktop/locks");
    ASSERT_TRUE(answer) << answer.error().to_string();
    const auto calls = service.received("GET", kLocksPath);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].header("authorization"), "Bearer new");
    int errors = 0;
    // The comparison adds 1 or 0. One error line is expected for the whole exchange, although the
    // service was called twice and refreshed once between.
    for (const auto& line : logs.lines()) errors += line.level == spdlog::level::err;
    EXPECT_EQ(errors, 1);
    EXPECT_TRUE(event_names().empty());
}

TEST_F(RefreshTest, SecondUnauthorizedIsFinal) {
    service.on("POST", kRefreshPath, Answer{200, refreshed_body("new")});
    client->set_access_token("old");
    // This route refuses whatever token it gets. The exchange is therefore POST 401, refresh 200,
    // POST 401, and then the client stops instead of refreshing again.
    service.on("POST", kLocksPath, Answer{401, "no"});
    auto posted = client->api_post<StrictJson>("/desktop/locks", json{{"a", 1}});
    ASSERT_FALSE(posted);
    EXPECT_EQ(posted.error().kind(), Kind::Unauthorized);
    const auto calls = service.received("POST", kLocksPath);
    ASSERT_EQ(calls.size(), 2u);
    // The resend has to carry the original body, not an empty one.
    EXPECT_EQ(calls[0].body, calls[1].body);
    EXPECT_EQ(service.received("POST", kRefreshPath).size(), 1u);
    // Refused with the token just issued: the session is lost although the refresh worked.
    EXPECT_EQ(event_names(), std::vector<std::string>{"session_expired"});
}

TEST_F(RefreshTest, FailureOfTheResendIsTheCallsResult) {
    service.on("GET", kLocksPath, [](const Received& r) {
        if (r.header("authorization") == "Bearer old") return Answer{401, "expired"};
        // Only the resend is slow: 1500 ms against the 400 ms timeout set below. The first attempt
        // and the refresh are answered at once, so the timeout can only come from the resend.
        return Answer{200, "{}", "application/json", std::chrono::milliseconds(1500)};
    });
    service.on("POST", kRefreshPath, Answer{200, refreshed_body("new")});
    auto options = client_options(service.base_url(), store);
    options.request_timeout = std::chrono::milliseconds(400);
    ApiClient quick(options);
    quick.set_access_token("old");
    auto answer = quick.api_get<StrictJson>("/desktop/locks");
    ASSERT_FALSE(answer);
    // Network and not Unauthorized: the 401 of the first attempt must not hide what happened to
    // the second.
    EXPECT_EQ(answer.error().kind(), Kind::Network);
}

TEST_F(RefreshTest, SessionLossIsAnnouncedOncePerSignIn) {
    locks_reject_old_token();
    client->set_access_token("old");
    // No refresh in this test succeeds, so the token stays "old" and each call runs the full path
    // again: 401, refresh, outcome.
    const auto call = [&] { return client->api_get<StrictJson>("/desktop/locks"); };

    service.on("POST", kRefreshPath, Answer{401, R"({"error":{"type":"SessionExpired"}})"});
    EXPECT_EQ(call().error().kind(), Kind::Unauthorized);
    EXPECT_EQ(call().error().kind(), Kind::Unauthorized);
    EXPECT_EQ(event_names(), std::vector<std::string>{"session_expired"});

    // Revoked has a flag of its own.
    service.on("POST", kRefreshPath, Answer{401, R"({"error":{"type":"AccessRevoked"}})"});
    // The notice for an expired session has already gone out, yet the first revoked answer still
    // adds one event and the second adds none.
    EXPECT_EQ(call().error().kind(), Kind::Unauthorized);
    EXPECT_EQ(call().error().kind(), Kind::Unauthorized);
    EXPECT_EQ(event_names(), (std::vector<std::string>{"session_expired", "auth_revoked"}));

    // A failed refresh announces nothing; the next sign-in re-arms both notices.
    service.on("POST", kRefreshPath, Answer{500, "down"});
    EXPECT_EQ(call().error().kind(), Kind::Unauthorized);
    client->reset_notices();
    // A 403 without an error type counts as Expired, which is why the third event is
    // "session_expired" again.
    service.on("POST", kRefreshPath, Answer{403, "{}"});
    EXPECT_EQ(call().error().kind(), Kind::Unauthorized);
    EXPECT_EQ(event_names(),
              (std::vector<std::string>{"session_expired", "auth_revoked", "session_expired"}));
}

TEST_F(RefreshTest, NoticeWithoutHandleIsNotRepeatedLater) {
    ApiClient headless(client_options(service.base_url(), store));
    testing::LogCapture logs;
    // With no handle the notice is only logged, but it still counts as given.
    headless.notify_auth_revoked();
    EXPECT_TRUE(logs.contains(spdlog::level::warn,
                              "Auth revoked but no AppHandle available to notify frontend"));
    headless.set_app_handle(ApiClient::emitter_for(events));
    // Stays silent because the revoked notice was used up above. The expired notice on the next
    // line has its own flag and does reach the sink, so one name is expected.
    headless.notify_auth_revoked();
    headless.notify_session_expired();
    EXPECT_EQ(event_names(), std::vector<std::string>{"session_expired"});
}

TEST_F(RefreshTest, ClientWithoutRefreshReturnsUnauthorized) {
    locks_reject_old_token();
    // The refresh route would succeed if it were asked. A client that ignored the option would get
    // the list, and the test would fail.
    service.on("POST", kRefreshPath, Answer{200, refreshed_body("new")});
    auto options = client_options(service.base_url(), store);
    options.refresh_on_unauthorized = false;
    ApiClient signin_client(options);
    signin_client.set_access_token("old");
    auto answer = signin_client.api_get<StrictJson>("/desktop/locks");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), Kind::Unauthorized);
    EXPECT_TRUE(service.received("POST", kRefreshPath).empty());
}

TEST_F(RefreshTest, ConcurrentUnauthorizedCallsRefreshOneAfterAnother) {
    // The three first attempts are held until all three have arrived, so each meets a 401.
    std::mutex mutex;
    std::condition_variable all_arrived;
    int arrived = 0;
    // Runs on the server's threads, one per request in progress. Resent calls carry a "new-" token
    // and pass straight through, so only first attempts are counted and held.
    service.on("GET", kLocksPath, [&](const Received& r) {
        if (r.header("authorization") != "Bearer old") return kLocksOk;
        std::unique_lock lock(mutex);
        ++arrived;
        all_arrived.notify_all();
        // The predicate covers wake-ups that come too early, and a call that arrives after the
        // third finds it true at once. The five seconds keep a missing call from blocking the test
        // for good.
        all_arrived.wait_for(lock, std::chrono::seconds(5), [&] { return arrived >= 3; });
        return Answer{401, "expired"};
    });
    std::atomic<int> refreshes{0};
    std::atomic<int> in_refresh{0};
    std::atomic<int> overlaps{0};
    service.on("POST", kRefreshPath, [&](const Received&) {
        // fetch_add returns the value before the addition: 0 when no other refresh is running, 1
        // or more when two overlap.
        if (in_refresh.fetch_add(1) != 0) ++overlaps;
        // Holds the refresh open long enough for another one to run into it if the client did not
        // serialise them.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        in_refresh.fetch_sub(1);
        return Answer{200, refreshed_body("new-" + std::to_string(++refreshes))};
    });
    client->set_access_token("old");

    std::vector<std::future<bool>> calls;
    for (int i = 0; i < 3; ++i) {
        // The async policy gives each call a thread of its own. A deferred call would start only
        // at get(), and the first would then wait in vain for the other two.
        calls.push_back(std::async(std::launch::async, [&] {
            return client->api_get<StrictJson>("/desktop/locks").has_value();
        }));
    }
    // Also waits for all three calls to end, so the counters are final when they are read below.
    for (auto& call : calls) EXPECT_TRUE(call.get());
    // One refresh per refused call: callers that waited their turn refresh again and do not reuse
    // the token just issued, giving "new-1" to "new-3".
    EXPECT_EQ(refreshes.load(), 3);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_TRUE(event_names().empty());
}

}  // namespace
}  // namespace quorvy::rest_test
