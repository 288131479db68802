// The whole browser sign-in against the in-process dev service: challenge, sign-in page, form,
// callback link, code exchange and the signed-in state, with the real log file checked for
// secrets afterwards.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "lib/deep_link.h"
#include "lib/logging.h"
#include "rest/signin_support.h"
#include "services/api_endpoints.h"

namespace quorvy::rest_test {
namespace {

using nlohmann::json;

std::string read_all_logs(const std::filesystem::path& dir) {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        all += text.str();
    }
    return all;
}

using SignInEndToEnd = SignInTest;

TEST_F(SignInEndToEnd, BrowserSignInLeavesASessionAndNoSecretInTheLog) {
    TempDir logs;
    LoggingOptions logging;
    logging.logs_dir = logs.path();
    ASSERT_TRUE(init_logging(logging));

    auto challenge = run("start_auth");
    ASSERT_TRUE(challenge);
    const auto verifier = (*challenge)["code_verifier"].get<std::string>();
    const auto auth_state = (*challenge)["state"].get<std::string>();

    const std::string link =
        browser_sign_in((*challenge)["code_challenge"].get<std::string>(), auth_state);
    ASSERT_EQ(link.rfind("quorvy://auth/callback?", 0), 0u) << link;
    // The link arrives as a start argument, which parks it in pending_auth.json.
    scan_command_line({"quorvy-desktop", link}, commands::pending_auth_file(*state));

    auto pending = run("check_pending_auth");
    ASSERT_TRUE(pending);
    ASSERT_TRUE(pending->is_object()) << pending->dump();
    EXPECT_EQ((*pending)["state"], auth_state);
    const auto code = (*pending)["code"].get<std::string>();

    auto exchanged =
        run("exchange_code",
            {{"request",
              {{"code", code}, {"code_verifier", verifier}, {"state", (*pending)["state"]}}}});
    ASSERT_TRUE(exchanged);
    ASSERT_TRUE((*exchanged)["success"].get<bool>()) << exchanged->dump();

    auto signed_in = run("get_auth_state");
    ASSERT_TRUE(signed_in);
    EXPECT_EQ((*signed_in)["is_authenticated"], true);
    EXPECT_EQ((*signed_in)["user"], (*exchanged)["user"]);
    EXPECT_EQ((*signed_in)["user"]["id"], "user-alice");
    auto user_info = state->db->get_setting("user_info");
    ASSERT_TRUE(user_info && *user_info);
    EXPECT_EQ(json::parse(**user_info)["account_id"], "acct-demo");
    EXPECT_EQ(last_menu(), tray::build_tray_menu(true));

    // The shared client now works with the service, and a later start finds the session in the
    // credential store.
    ASSERT_TRUE(api::get_all_locks(*state->api_client));
    state->api_client = std::make_shared<ApiClient>(client_options(service->api_base_url(), store));
    auto after_restart = run("get_auth_state");
    ASSERT_TRUE(after_restart);
    EXPECT_EQ((*after_restart)["is_authenticated"], true);
    ASSERT_TRUE(api::get_all_locks(*state->api_client));

    const std::string text = read_all_logs(logs.path());
    EXPECT_NE(text.find("Exchanging authorization code for tokens"), std::string::npos);
    const auto access = store->peek(kApplicationId, kAccessTokenUser);
    const auto refresh = store->peek(kApplicationId, kRefreshTokenUser);
    ASSERT_TRUE(access && refresh);
    for (const std::string& secret : {*access, *refresh, code, verifier, std::string(kSecret)}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << "secret found in the log";
    }
}

}  // namespace
}  // namespace quorvy::rest_test
