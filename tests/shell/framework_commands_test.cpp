/*
 * Feeds invocations to route_invocation and compares the exact text that would reach the page.
 * RouteTest::route wraps a new Answer in a recording Responder and returns what was stored in it;
 * desktop: names are answered from the fake desktop, whose recorded requests are checked too, and
 * other names are put to a small core handler that takes just get_settings. The last test works on
 * Responder alone: its copies share one answer, and the last one to go answers if none was given.
 */
#include "lib/framework_commands.h"

#include <gtest/gtest.h>

#include <thread>

#include "desktop_support/fake_desktop.h"

namespace quorvy::platform {
namespace {

using nlohmann::json;

struct Answer {
    int count = 0;
    bool ok = false;
    std::string text;
};

// A responder that records what reaches the page.
Responder recording(const std::string& command, std::shared_ptr<Answer> answer) {
    // Captured by shared pointer because the callback can also run from the responder's
    // destructor, after the code that made it has returned.
    return Responder(command, [answer](bool ok, std::string text) {
        ++answer->count;
        answer->ok = ok;
        answer->text = std::move(text);
    });
}

class RouteTest : public ::testing::Test {
  protected:
    // Routes one invocation and returns what the page got.
    Answer route(const std::string& name, json args = json::object()) {
        auto answer = std::make_shared<Answer>();
        route_invocation(desktop, handler, name, args, recording(name, answer));
        return *answer;
    }

    testing::FakeDesktop desktop;
    std::vector<std::pair<std::string, json>> core_calls;
    CommandHandler handler = [this](const std::string& name, const json& args,
                                    const Responder& responder) {
        // A name that is turned down here is left unanswered and unrecorded, so the router gives
        // the not-found text and core_calls counts accepted calls.
        if (name != "get_settings") return false;
        core_calls.emplace_back(name, args);
        responder.resolve(json{{"auto_start", true}});
        return true;
    };
};

TEST_F(RouteTest, DesktopServicesAnswerThroughTheirInterfaces) {
    desktop.dialogs_.folder_answer = "/home/u/Drive";
    auto picked = route("desktop:pick_folder",
                        {{"title", "Select Quorvy Drive Location"}, {"defaultPath", "/home/u"}});
    EXPECT_TRUE(picked.ok);
    // A resolved value arrives as JSON text, so the string keeps its quotes; the text of a
    // rejection, as for "URL not allowed: x" below, arrives bare.
    EXPECT_EQ(picked.text, R"("/home/u/Drive")");
    ASSERT_EQ(desktop.dialogs_.folder_requests.size(), 1u);
    EXPECT_EQ(desktop.dialogs_.folder_requests[0].first, "Select Quorvy Drive Location");
    EXPECT_EQ(desktop.dialogs_.folder_requests[0].second, "/home/u");

    // No folder chosen is a normal outcome, null instead of an error. The call also shows that
    // title and defaultPath may be left out.
    desktop.dialogs_.folder_answer.reset();
    EXPECT_EQ(route("desktop:pick_folder").text, "null");

    desktop.dialogs_.warning_answer = true;
    auto asked = route("desktop:ask_warning",
                       {{"message", "Move the drive?"}, {"title", "Change Quorvy Drive folder?"}});
    EXPECT_EQ(asked.text, "true");
    EXPECT_EQ(
        desktop.dialogs_.warnings.back(),
        std::make_pair(std::string("Change Quorvy Drive folder?"), std::string("Move the drive?")));

    EXPECT_EQ(route("desktop:open_url", {{"url", "https://app.test/desktop-auth"}}).text, "null");
    EXPECT_EQ(desktop.opener_.urls, std::vector<std::string>{"https://app.test/desktop-auth"});
    desktop.opener_.fail = "URL not allowed: x";
    auto refused = route("desktop:open_url", {{"url", "x"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "URL not allowed: x");

    EXPECT_EQ(route("desktop:app_version").text, json(QUORVY_VERSION).dump());
    EXPECT_EQ(route("desktop:restart").text, "null");
    EXPECT_EQ(desktop.process_.restarts, 1);
}

TEST_F(RouteTest, BadArgumentsGetTheFrameworkTexts) {
    struct Case {
        const char* name;
        json args;
        const char* error;
    };
    // An optional key is still type-checked: title may be missing from desktop:pick_folder, but
    // the number 5 is refused.
    const Case cases[] = {
        {"desktop:ask_warning", json::object(),
         "command desktop:ask_warning missing required key message"},
        // The same texts as every command's (command_args.h): a null required value is read
        // and refused, not missing.
        {"desktop:open_url", json::object(), "command desktop:open_url missing required key url"},
        {"desktop:open_url",
         {{"url", nullptr}},
         "invalid args `url` for command `desktop:open_url`: invalid type: null, expected a "
         "string"},
        {"desktop:pick_folder",
         {{"title", 5}},
         "invalid args `title` for command `desktop:pick_folder`: invalid type: integer `5`, "
         "expected a string"},
    };
    for (const auto& c : cases) {
        auto answer = route(c.name, c.args);
        EXPECT_FALSE(answer.ok) << c.name;
        EXPECT_EQ(answer.text, c.error);
    }
    // The arguments are read before the service is called, so no refused case left a trace in the
    // fakes.
    EXPECT_TRUE(desktop.dialogs_.warnings.empty());
    EXPECT_TRUE(desktop.opener_.urls.empty());
}

TEST_F(RouteTest, OtherNamesGoToTheCoreOrAreNotFound) {
    auto settings = route("get_settings", {{"x", 1}});
    EXPECT_TRUE(settings.ok);
    EXPECT_EQ(settings.text, R"({"auto_start":true})");
    ASSERT_EQ(core_calls.size(), 1u);
    EXPECT_EQ(core_calls[0].second, (json{{"x", 1}}));

    // Names match exactly, without folding case or trimming blanks. The empty name gives a
    // not-found text with two spaces after "Command".
    for (const char* name : {"Get_settings", "get_settings ", "Desktop:restart", ""}) {
        auto answer = route(name);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, std::string("Command ") + name + " not found");
    }
    EXPECT_EQ(desktop.process_.restarts, 0);
}

TEST(Responder, AnswersOnceAndNeverLeavesThePageWaiting) {
    auto answer = std::make_shared<Answer>();
    {
        Responder responder = recording("trigger_sync", answer);
        Responder copy = responder;
        std::thread worker([copy] { copy.resolve(nlohmann::json(nullptr)); });
        // Joining first fixes the order: the copy's null is the answer, and the later reject and
        // resolve on the original are dropped.
        worker.join();
        responder.reject("late");
        responder.resolve(nlohmann::json(1));
        EXPECT_TRUE(responder.answered());
    }
    EXPECT_EQ(answer->count, 1);
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->text, "null");

    auto dropped = std::make_shared<Answer>();
    { Responder responder = recording("get_sync_status", dropped); }
    EXPECT_EQ(dropped->count, 1);
    EXPECT_FALSE(dropped->ok);
    EXPECT_EQ(dropped->text, "Command get_sync_status ended without an answer");

    // Records with a declared key order keep it on the way to the page.
    auto ordered = std::make_shared<Answer>();
    // nlohmann::json sorts keys and would put last_synced_at before status; ordered_json keeps the
    // order of insertion.
    nlohmann::ordered_json record;
    record["status"] = "idle";
    record["last_synced_at"] = nullptr;
    recording("get_sync_status", ordered).resolve(record);
    EXPECT_EQ(ordered->text, R"({"status":"idle","last_synced_at":null})");
}

}  // namespace
}  // namespace quorvy::platform
