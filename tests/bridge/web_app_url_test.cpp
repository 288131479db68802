// get_web_app_url: the page builds the browser sign-in address from the web application address
// that the program was configured with, so config.json decides where the sign-in page is.
#include <gtest/gtest.h>

#include <fstream>

#include "bridge/answer_recorder.h"
#include "commands/command_dispatcher.h"
#include "commands/command_table.h"
#include "services/service_config.h"
#include "test_support/temp_dir.h"
#include "utils/runtime.h"

namespace quorvy::commands {
namespace {

using quorvy::testing::AnswerRecorder;

// The answer of get_web_app_url through the dispatcher, for a state configured from `config_dir`
// as the set-up does it.
nlohmann::json answer_for(const std::filesystem::path& config_dir) {
    auto config = load_service_config(config_dir);
    if (!config) throw std::runtime_error(config.error());
    auto state = std::make_shared<AppState>();
    state->web_app_url = config->web_app_url;
    auto cell = std::make_shared<AppStateCell>();
    cell->set(state);

    AnswerRecorder answers;
    {
        auto runtime = std::make_shared<Runtime>();
        CommandDispatcher dispatch(build_command_registry({}), cell, runtime);
        EXPECT_TRUE(dispatch("get_web_app_url", nlohmann::json::object(),
                             answers.responder("get_web_app_url")));
        EXPECT_TRUE(answers.wait_for(1));
    }
    const auto deliveries = answers.deliveries();
    if (deliveries.size() != 1 || !deliveries[0].ok) throw std::runtime_error("no single answer");
    return nlohmann::json::parse(deliveries[0].text);
}

TEST(WebAppUrl, AnswersTheAddressOfConfigJson) {
    TempDir dir;
    std::ofstream(dir.path() / kServiceConfigFileName)
        << R"({"webAppUrl": "https://app.example.com/"})";
    EXPECT_EQ(answer_for(dir.path()), "https://app.example.com");
}

TEST(WebAppUrl, AnswersTheBuiltInAddressWithoutAFile) {
    TempDir dir;
    EXPECT_EQ(answer_for(dir.path()), built_in_service_config().web_app_url);
    EXPECT_NE(built_in_service_config().web_app_url, "https://app.example.com");
}

}  // namespace
}  // namespace quorvy::commands
