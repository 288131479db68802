// Fixture and option checks, and the time texts the service reads.
#include "dev_service/time_text.h"
#include "dev_service_harness.h"

namespace quorvy::dev_service::testing {
namespace {

// A small valid fixture with one record of each kind, linked file to folder to contact, so that a
// test can break a single thing and know what caused the refusal.
json minimal_fixture() {
    return json::parse(R"({
        "account": {"_id": "a", "name": "A"},
        "users": [{"_id": "u", "email": "u@example.test", "password": "p"}],
        "contacts": [{"_id": "c", "firstName": "C", "lastName": "D"}],
        "folders": [{"_id": "f", "name": "F", "contact": "c"}],
        "files": [{"_id": "x", "name": "X", "folderId": "f", "size": 3}]
    })");
}

TEST(DevServiceSetup, RefusesBrokenFixturesAndNonLoopbackOrigins) {
    // Shows that the undamaged fixture loads; otherwise the refusals below could have another
    // cause.
    ASSERT_TRUE(DevService::create(minimal_fixture()));
    // One way to break the fixture, and a part of the error text it must lead to.
    struct Case {
        const char* what;
        std::function<void(json&)> damage;
        const char* message;
    };
    std::vector<Case> cases = {
        {"unknown parent", [](json& f) { f["folders"][0]["parentId"] = "nope"; }, "unknown folder"},
        {"duplicate id", [](json& f) { f["files"].push_back(f["files"][0]); }, "used twice"},
        {"fractional size", [](json& f) { f["files"][0]["size"] = 1.5; }, "whole number"},
        {"lock of unknown user",
         [](json& f) {
             // The braces build a list with one lock object. Its file exists and its user does
             // not, so the user is what gets refused.
             f["locks"] = json::array({{{"fileId", "x"}, {"userId", "z"}}});
         },
         "unknown fileId or userId"},
        {"no users", [](json& f) { f["users"] = json::array(); }, "at least one user"},
    };
    for (const auto& c : cases) {
        // A new copy for each case, so that damage from one does not carry over to the next.
        auto fixture = minimal_fixture();
        c.damage(fixture);
        auto created = DevService::create(fixture);
        // Fatal, because error() may be read only when creation failed.
        ASSERT_FALSE(created) << c.what;
        EXPECT_NE(created.error().find(c.message), std::string::npos)
            << c.what << ": " << created.error();
    }

    // Checked at creation, so no server has to be started for a non-loopback origin to be refused.
    Options remote;
    remote.web_origin = "http://192.0.2.10:8080";
    EXPECT_FALSE(DevService::create(minimal_fixture(), remote));
    Options local;
    // A loopback origin may have another port and a trailing slash.
    local.web_origin = "http://localhost:5173/";
    EXPECT_TRUE(DevService::create(minimal_fixture(), local));
}

TEST(DevServiceSetup, WebOriginBeginsTheAddressesItHandsOut) {
    Options options;
    options.web_origin = "http://localhost:9999";
    auto service = DevService::create(minimal_fixture(), options).value();
    ASSERT_TRUE(service->start());
    auto tokens = service->sign_in_directly("u").value();
    // Connects to the port the service really listens on. The configured origin only shapes the
    // addresses in answers, so nothing has to listen on 9999.
    httplib::Client client("127.0.0.1", service->port());
    auto answer = client.Get("/v2/desktop/files/x/download",
                             {{"x-desktop-secret", kTestDesktopSecret},
                              {"Authorization", "Bearer " + tokens.access_token}});
    ASSERT_TRUE(answer);
    auto url = json::parse(answer->body)["data"]["url"].get<std::string>();
    // Finding the text at position 0 means that the address begins with it. The origin is followed
    // directly by the storage path and a query.
    EXPECT_EQ(url.rfind("http://localhost:9999/storage/files/x?", 0), 0u) << url;
}

TEST(DevServiceSetup, ReadsRfc3339TimesAsInstants) {
    auto utc = parse_time("2024-05-01T08:00:00.000Z");
    ASSERT_TRUE(utc);
    EXPECT_EQ(format_time(*utc), "2024-05-01T08:00:00.000Z");
    // 10:00 at two hours ahead of UTC is 08:00 UTC, so both texts give the same instant.
    EXPECT_EQ(parse_time("2024-05-01T10:00:00+02:00"), utc);
    // Digits beyond milliseconds are cut, not rounded: .1239 becomes .123, where rounding would
    // give .124.
    EXPECT_EQ(format_time(*parse_time("2024-05-01T08:00:00.1239Z")), "2024-05-01T08:00:00.123Z");
    // In order: no time of day, no zone, month 13, a dot without digits, text after the zone, and
    // nothing at all.
    for (const char* bad : {"2024-05-01", "2024-05-01T08:00:00", "2024-13-01T08:00:00Z",
                            "2024-05-01T08:00:00.Z", "2024-05-01T08:00:00Zjunk", ""}) {
        EXPECT_FALSE(parse_time(bad)) << bad;
    }
}

}  // namespace
}  // namespace quorvy::dev_service::testing
