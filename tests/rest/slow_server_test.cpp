// A slow server against the program's real command table, dispatcher and runtime: commands that
// wait for it must not hold up the quick ones, and the shutdown cancels them instead of waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "bridge/answer_recorder.h"
#include "commands/command_dispatcher.h"
#include "commands/command_table.h"
#include "database/connection.h"
#include "desktop_support/fake_desktop.h"
#include "lib/app.h"
#include "rest/rest_support.h"
#include "rest/signin_support.h"
#include "test_support/temp_dir.h"
#include "test_support/world.h"

namespace quorvy::rest_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kWaiting = 64;

TEST(SlowServer, QuickCommandsAnswerFirstAndTheShutdownCancelsTheWaitingOnes) {
    dev_service::Options service_options;
    service_options.handler_threads = kWaiting + 8;
    std::unique_ptr<dev_service::DevService> service;
    ASSERT_TRUE(test::start_dev_service(service, test::sample_data(), service_options));
    // Every answer of the service comes 20 s late.
    service->add_fault(test::delay_fault("/v2/*", 20s));

    TempDir dir;
    auto runtime = std::make_shared<Runtime>();
    auto state = std::make_shared<AppState>();
    state->paths.data_dir = dir.path();
    state->db = open_database(dir.path() / "quorvy.db").value();
    auto options = client_options(service->api_base_url(), std::make_shared<MemorySecretStore>());
    options.request_timeout = 30s;
    options.stop = runtime->stop_token();
    state->api_client = std::make_shared<ApiClient>(options);
    state->sync = std::make_shared<RecordingSyncControl>();
    state->runtime = runtime;
    testing::FakeDesktop desktop;
    state->desktop = &desktop;
    auto cell = std::make_shared<AppStateCell>();
    cell->set(state);
    testing::AnswerRecorder answers;
    const commands::CommandDispatcher dispatch(commands::build_command_registry({}), cell, runtime);

    for (int i = 0; i < kWaiting; ++i) {
        const json request = {
            {"code", "code-" + std::to_string(i)}, {"code_verifier", "v"}, {"state", "s"}};
        ASSERT_TRUE(
            dispatch("exchange_code", {{"request", request}}, answers.responder("exchange_code")));
    }
    // All of them have reached the service and wait for its answer.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (service->requests().size() < static_cast<std::size_t>(kWaiting) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(service->requests().size(), static_cast<std::size_t>(kWaiting))
        << (answers.deliveries().empty() ? "" : answers.deliveries()[0].text);

    ASSERT_TRUE(dispatch("get_settings", json::object(), answers.responder("get_settings")));
    ASSERT_TRUE(dispatch("is_on_demand_supported", json::object(),
                         answers.responder("is_on_demand_supported")));
    ASSERT_TRUE(answers.wait_for(2));
    {
        // Both come before any delayed answer: the first two answers are theirs.
        auto first = answers.deliveries();
        ASSERT_GE(first.size(), 2u);
        std::map<std::string, testing::Delivery> quick{{first[0].command, first[0]},
                                                       {first[1].command, first[1]}};
        ASSERT_EQ(quick.count("get_settings"), 1u) << first[0].command << ", " << first[1].command;
        ASSERT_EQ(quick.count("is_on_demand_supported"), 1u);
        EXPECT_TRUE(quick["get_settings"].ok) << quick["get_settings"].text;
        EXPECT_EQ(quick["is_on_demand_supported"].text, "false");
    }

    // Quit: the calls in progress are cancelled, not waited for (the bound is far below 20 s).
    EXPECT_TRUE(runtime->shutdown(kShutdownBound));
    const auto all = answers.deliveries();
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kWaiting + 2));
    for (std::size_t i = 2; i < all.size(); ++i) {
        ASSERT_EQ(all[i].command, "exchange_code");
        ASSERT_TRUE(all[i].ok) << all[i].text;
        const auto result = json::parse(all[i].text);
        EXPECT_EQ(result["success"], false);
        EXPECT_NE(result["error"].get<std::string>().find("cancelled"), std::string::npos)
            << result["error"];
    }
    service->stop();
}

}  // namespace
}  // namespace quorvy::rest_test
