// Fault injection and the request log, in-process and through the admin endpoints.
#include <chrono>

#include "dev_service_harness.h"

namespace quorvy::dev_service::testing {
namespace {

using FaultsTest = DevServiceTest;

TEST_F(FaultsTest, StatusFaultHitsItsMethodAndPathForCountRequests) {
    // Limited to two hits. The heartbeat is a POST and uses none up; the snapshot and changes
    // requests take one each, so the third GET gets 200 again. The trailing "*" covers both paths,
    // and their query strings do not prevent the match.
    service->add_fault(FaultRule{"GET", "/v2/desktop/sync/*", 503, "", {}, false, 2});
    EXPECT_EQ(call("POST", "/desktop/sync/heartbeat", alice.access_token, json::object()).status,
              200);
    auto first = call("GET", "/desktop/sync/snapshot?limit=10", alice.access_token);
    EXPECT_EQ(first.status, 503);
    EXPECT_EQ(first.body["error"]["type"], "InjectedFault");
    EXPECT_EQ(
        call("GET", "/desktop/sync/changes?since=2024-01-01T00:00:00.000Z", alice.access_token)
            .status,
        503);
    EXPECT_EQ(call("GET", "/desktop/sync/snapshot?limit=10", alice.access_token).status, 200);

    // The same through the admin endpoint, with a body of the test's choosing.
    auto added = client->Post("/__admin/faults",
                              R"({"path":"/v2/desktop/contacts","status":429,"body":{"x":1}})",
                              "application/json");
    ASSERT_TRUE(added);
    // Fatal, because without the rule in place the checks that follow would say nothing about it.
    ASSERT_EQ(added->status, 201) << added->body;
    auto limited = call("GET", "/desktop/contacts?page=1&limit=100", alice.access_token);
    EXPECT_EQ(limited.status, 429);
    // The JSON given with the rule comes back as it was, in place of the InjectedFault error seen
    // above.
    EXPECT_EQ(limited.body, (json{{"x", 1}}));
    // A path alone is no usable rule, as it names no effect on the request.
    EXPECT_EQ(client->Post("/__admin/faults", R"({"path":"/x"})", "application/json")->status, 400);
}

TEST_F(FaultsTest, DropClosesTheConnectionWithoutAnAnswerAndDelayHoldsItBack) {
    service->add_fault(FaultRule{"", "/v2/desktop/files/*/download", 0, "", {}, true, 1});
    // Goes to the client directly, since the test needs the raw result: a closed connection shows
    // as a result without a response.
    auto dropped = client->Get("/v2/desktop/files/file-jane-notes/download",
                               {{"x-desktop-secret", kTestDesktopSecret},
                                {"Authorization", "Bearer " + alice.access_token}});
    EXPECT_FALSE(dropped) << "status " << (dropped ? dropped->status : 0);

    // The drop rule had a count of 1 and is used up, so only the delay acts on this request, and
    // the normal answer follows.
    service->add_fault(FaultRule{"", "/v2/desktop/files/*/download", 0, "",
                                 std::chrono::milliseconds(300), false, 1});
    // Measures real time, because the delay is a true wait and not a step of the service's own
    // clock. Only a lower bound is checked, so a slow machine cannot fail the test.
    auto start = std::chrono::steady_clock::now();
    auto delayed = call("GET", "/desktop/files/file-jane-notes/download", alice.access_token);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(delayed.status, 200);
}

TEST_F(FaultsTest, RequestLogKeepsEveryApiRequestButNotTheAdminOnes) {
    // Empties the log so that the size and the indexes below count only this test's requests.
    service->clear_requests();
    call("POST", "/desktop/folders", alice.access_token,
         {{"name", "Letters"}, {"contactId", "contact-jane"}});
    call("GET", "/desktop/sync/snapshot?cursor=offset-0&limit=1000", alice.access_token);
    // Placed between two API requests: if it were logged, log[2] would be this one and the size
    // would be 4.
    client->Get("/__admin/state");
    client->Get("/v2/desktop/unknown");

    auto log = service->requests();
    // Fatal, because the lines below index up to log[2].
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].path, "/v2/desktop/folders");
    // Parsed before comparing, so the order of keys in the sent text does not matter.
    EXPECT_EQ(json::parse(log[0].body), (json{{"contactId", "contact-jane"}, {"name", "Letters"}}));
    // Header lookup ignores case: the harness sent this name in lower case and "Authorization"
    // with a capital, and both are asked for the other way round.
    EXPECT_EQ(log[0].header("X-Desktop-Secret"), kTestDesktopSecret);
    EXPECT_EQ(log[0].header("authorization"), "Bearer " + alice.access_token);
    EXPECT_FALSE(log[0].header("remote_addr")) << "only headers the client sent";
    // target keeps the query string, path leaves it off, and query holds the parsed values.
    EXPECT_EQ(log[1].target, "/v2/desktop/sync/snapshot?cursor=offset-0&limit=1000");
    EXPECT_EQ(log[1].query.find("cursor")->second, "offset-0");
    EXPECT_EQ(log[2].path, "/v2/desktop/unknown");

    // Reading the log through the admin endpoint does not add to it, so the count is still 3.
    auto listed = client->Get("/__admin/requests");
    ASSERT_TRUE(listed);
    EXPECT_EQ(json::parse(listed->body)["data"].size(), 3u);
}

}  // namespace
}  // namespace quorvy::dev_service::testing
