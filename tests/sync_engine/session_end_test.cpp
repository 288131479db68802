// signout and clear_session with a real database, scheduler and credential store against the
// dev service; the drive wipe is a fake in place of the drive tree's.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/app_state.h"
#include "commands/session_end.h"
#include "services/api_writers.h"
#include "services/token_store.h"
#include "sync/engine/scheduler.h"
#include "sync/remote/conflicts.h"
#include "sync/tree/local_wipe.h"
#include "sync_engine/engine_fixture.h"

namespace quorvy::sync_test {
namespace {

class IdleRunner final : public SyncRunner {
  public:
    Result<void, SyncError> run_sync() override { return {}; }
};

class SessionEndTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        auto tokens = service->sign_in_directly("user-alice");
        ASSERT_TRUE(tokens);
        ApiClientOptions options = api->options();
        options.secret_store = store;
        state.api_client = std::make_shared<ApiClient>(options);
        state.db = db;
        TokenStore stored(store);
        ASSERT_TRUE(stored.store_access_token(tokens->access_token));
        ASSERT_TRUE(stored.store_refresh_token(tokens->refresh_token));
        state.api_client->set_access_token(tokens->access_token);
        state.api_client->set_refresh_token(tokens->refresh_token);
        access_token = tokens->access_token;
        ASSERT_TRUE(db->set_setting("drive_folder_path", drive.string()));

        parts.scheduler = &scheduler;
        parts.conflicts = &book;
        parts.release_all_locks = [this] { steps.push_back("locks"); };
        parts.stop_file_watcher = [this] { steps.push_back("watcher"); };
        scheduler.start_scheduler();
        RemoteFile remote;
        remote.id = "a";
        book.append(
            {{PendingConflict{"a", "a.txt", "", "", std::nullopt, "", std::nullopt, std::nullopt},
              remote}});
    }

    bool credential_left() const {
        return store->peek(kApplicationId, kAccessTokenUser) ||
               store->peek(kApplicationId, kRefreshTokenUser);
    }

    std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
    AppState state;
    SyncScheduler scheduler{std::make_shared<IdleRunner>(), 3600};
    ConflictBook book;
    commands::SessionEndParts parts;
    std::vector<std::string> steps;
    std::string access_token;
};

// Records the wipe, the folder it reads once it runs, and what the session looked like then.
class RecordingWipe final : public LocalWipe {
  public:
    explicit RecordingWipe(std::function<void()> during = {}) : during_(std::move(during)) {}
    void wipe_local_data(const DriveFolderReader& folder) override {
        if (during_) during_();
        wiped.push_back(folder());
    }
    std::vector<std::filesystem::path> wiped;

  private:
    std::function<void()> during_;
};

TEST_F(SessionEndTest, SignoutStopsEverythingWipesTellsTheServiceAndDeletesTheTokens) {
    bool tokens_dropped_before_wipe = false;
    const auto moved = dir.path() / "Moved Drive";
    RecordingWipe wipe([&] {
        tokens_dropped_before_wipe =
            !state.api_client->get_access_token() && !scheduler.is_running();
        // A drive move the wipe waited for ends: the wipe must find the drive where it went.
        ASSERT_TRUE(db->set_setting("drive_folder_path", moved.string()));
    });
    parts.wipe = &wipe;
    commands::signout(state, parts);

    EXPECT_EQ(steps, (std::vector<std::string>{"locks", "watcher"}));
    EXPECT_FALSE(scheduler.is_running());
    EXPECT_TRUE(book.list().empty());
    ASSERT_EQ(wipe.wiped.size(), 1u);
    EXPECT_EQ(wipe.wiped[0], moved);
    EXPECT_TRUE(tokens_dropped_before_wipe);
    EXPECT_FALSE(credential_left());
    // The service heard of it with the token that was still stored.
    bool told = false;
    for (const auto& r : service->requests()) {
        if (r.method == "POST" && r.path == "/v2/desktop/auth/signout") {
            told = r.header("authorization") == "Bearer " + access_token;
        }
    }
    EXPECT_TRUE(told);
}

TEST_F(SessionEndTest, ClearSessionKeepsTheDriveAndTellsNobody) {
    RecordingWipe wipe;
    parts.wipe = &wipe;
    commands::clear_session(state, parts);
    EXPECT_FALSE(scheduler.is_running());
    EXPECT_TRUE(book.list().empty());
    EXPECT_TRUE(wipe.wiped.empty());
    EXPECT_FALSE(credential_left());
    EXPECT_FALSE(state.api_client->get_access_token());
    for (const auto& r : service->requests()) EXPECT_NE(r.path, "/v2/desktop/auth/signout");
}

// A refresh that starts while the sign-out runs must not bring the session back.
TEST_F(SessionEndTest, RefreshDuringSignoutCannotRestoreTheSession) {
    std::future<RefreshOutcome> refresh;
    RecordingWipe wipe([&] {
        refresh = std::async(std::launch::async,
                             [this] { return state.api_client->refresh_access_token(); });
        // The refresh runs to its end before the sign-out does.
        EXPECT_EQ(refresh.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    });
    parts.wipe = &wipe;
    commands::signout(state, parts);
    EXPECT_EQ(refresh.get(), RefreshOutcome::Failed);
    EXPECT_FALSE(state.api_client->get_access_token());
    EXPECT_FALSE(credential_left());
}

// The wipe waits for a sync run in progress; that run's refresh must be able to finish (and
// fail) meanwhile, or the run and the sign-out would wait for each other for good.
TEST_F(SessionEndTest, RunRefreshingWhileTheWipeWaitsForItEnds) {
    bool refresh_ended = false;
    RecordingWipe wipe([&] {
        auto refresh = std::async(std::launch::async,
                                  [this] { return state.api_client->refresh_access_token(); });
        refresh_ended = refresh.wait_for(std::chrono::seconds(10)) == std::future_status::ready &&
                        refresh.get() == RefreshOutcome::Failed;
    });
    parts.wipe = &wipe;
    commands::signout(state, parts);
    EXPECT_TRUE(refresh_ended);
    EXPECT_FALSE(credential_left());
}

TEST_F(SessionEndTest, SignoutWhenAlreadySignedOutRunsEveryStepAgain) {
    RecordingWipe wipe;
    parts.wipe = &wipe;
    commands::signout(state, parts);
    commands::signout(state, parts);
    EXPECT_EQ(wipe.wiped.size(), 2u);
    EXPECT_FALSE(credential_left());
}

TEST(SignedInAccountChanged, Cases) {
    AuthUserInfo alice{"user-alice", "alice@example.test", "Alice", "acct-demo", "Demo"};
    const std::string stored = write_auth_user_info(alice);
    EXPECT_FALSE(commands::signed_in_account_changed(std::nullopt, alice));
    EXPECT_FALSE(commands::signed_in_account_changed(stored, alice));
    EXPECT_FALSE(commands::signed_in_account_changed("not json", alice));
    AuthUserInfo bob = alice;
    bob.id = "user-bob";
    EXPECT_TRUE(commands::signed_in_account_changed(stored, bob));
    AuthUserInfo other_account = alice;
    other_account.account_id = "acct-other";
    EXPECT_TRUE(commands::signed_in_account_changed(stored, other_account));
}

}  // namespace
}  // namespace quorvy::sync_test
