/*
 * Lets a test call the auth commands directly on its own thread, without the dispatcher. SetUp
 * starts the service first, because make_state needs its base URL to build the client. Calling
 * make_state again gives a new state for another address, while the credential store, the
 * SyncControl and the desktop carry over. Jobs the commands hand off are kept in spawned instead
 * of being started, and the hand-off is noted in the same list as the sync calls, so their order
 * can be compared.
 */
#pragma once
// The application state the sign-in commands run on: a temporary data folder and database, the
// shared client over an in-memory credential store, a recording SyncControl and a fake desktop
// with its tray; plus the browser half of the sign-in against the dev service.
#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "commands/auth_commands.h"
#include "commands/command_registry.h"
#include "database/connection.h"
#include "desktop_support/fake_desktop.h"
#include "dev_service/dev_service.h"
#include "rest/rest_support.h"
#include "services/api_client.h"
#include "sync/engine/sync_control.h"
#include "test_support/dev_service_support.h"
#include "test_support/temp_dir.h"
#include "tray/tray.h"

namespace quorvy::rest_test {

// Records every call in order; the scheduler's flag behaves like the real one.
class RecordingSyncControl : public SyncControl {
  public:
    bool is_scheduler_running() override {
        // record locks mutex_ itself, so it has to return before the lock below is taken; a
        // std::mutex must not be locked twice by one thread.
        record("is_scheduler_running");
        std::lock_guard lock(mutex_);
        return running_;
    }
    void start_scheduler() override {
        record("start_scheduler");
        std::lock_guard lock(mutex_);
        running_ = true;
    }
    Result<void, std::string> manual_sync() override {
        record("manual_sync");
        return sync_result;
    }
    Result<void, std::string> request_sync() override {
        record("request_sync");
        return sync_result;
    }
    void set_sync_interval(std::uint64_t) override { record("set_sync_interval"); }
    Result<void, std::string> ensure_drive_structure(const std::string& folder) override {
        record("ensure_drive_structure " + folder);
        return structure_result;
    }
    void start_file_watcher() override { record("start_file_watcher"); }

    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // Shared by manual_sync and request_sync and read without mutex_, so a test sets it before
    // other threads can make those calls.
    Result<void, std::string> sync_result;
    Result<void, std::string> structure_result;

  private:
    mutable std::mutex mutex_;
    bool running_ = false;
    std::vector<std::string> calls_;
};

class SignInTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test::start_dev_service(service, test::sample_data()));
        make_state(service->api_base_url());
    }

    // A fresh state whose client talks to `base_url`.
    void make_state(const std::string& base_url) {
        state = std::make_shared<AppState>();
        state->paths.data_dir = dir.path();
        state->paths.config_dir = dir.path();
        state->pending_auth = std::make_shared<PendingAuthStore>(dir.path() / "pending_auth.json");
        auto db = open_database(dir.path() / "quorvy.db");
        ASSERT_TRUE(db);
        state->db = *db;
        ASSERT_TRUE(state->db->set_setting("drive_folder_path", "/drive"));
        state->api_client = std::make_shared<ApiClient>(client_options(base_url, store));
        state->api_client->set_app_handle(ApiClient::emitter_for(desktop.events_));
        state->sync = sync;
        state->desktop = &desktop;
        // desktop outlives a rebuilt state, so on a second make_state the tray is already there
        // and is kept along with its recorded menus.
        if (!desktop.tray_.exists()) {
            ASSERT_TRUE(desktop.tray_.create(TraySpec{}));
        }
        commands::AuthCommandHooks hooks;
        // The job is stored, not run: a test that needs its effect calls it from spawned itself.
        // The hook captures this, so the registry must not be used after the fixture is gone.
        hooks.spawn = [this](std::function<void()> job) {
            sync->record("spawn");
            spawned.push_back(std::move(job));
        };
        registry = std::make_unique<commands::CommandRegistry>();
        commands::register_auth_commands(*registry, hooks);
    }

    commands::CommandResult run(const std::string& name,
                                const nlohmann::json& args = nlohmann::json::object()) {
        const auto* command = registry->find(name);
        EXPECT_NE(command, nullptr) << name;
        auto read = commands::CommandArgs::read(name, command->args, args);
        if (!read) return make_unexpected(read.error());
        // A command that does not declare a need for the state gets null, even though the fixture
        // has one.
        std::shared_ptr<AppState> given =
            command->state == commands::StateUse::needed ? state : nullptr;
        return command->body(commands::CommandContext(name, std::move(*read), given));
    }

    // The browser half: the sign-in page with the challenge, the form, and the callback link
    // from the redirect.
    std::string browser_sign_in(const std::string& challenge, const std::string& auth_state,
                                const std::string& email = "alice@example.test",
                                const std::string& password = "alice-dev-password") {
        httplib::Client browser(service->origin());
        // Joined without URL encoding, so challenge and auth_state must consist of characters that
        // are valid in a query as they stand.
        const std::string query = "code_challenge=" + challenge + "&state=" + auth_state;
        auto page = browser.Get("/desktop-auth?" + query);
        // ASSERT macros need a void function, so a failed request is reported by EXPECT and an
        // empty link goes back to the caller.
        EXPECT_TRUE(page);
        if (!page) return {};
        EXPECT_EQ(page->status, 200);
        EXPECT_NE(page->body.find(challenge), std::string::npos);
        httplib::Params form{{"code_challenge", challenge},
                             {"state", auth_state},
                             {"email", email},
                             {"password", password}};
        auto submitted = browser.Post("/desktop-auth", form);
        EXPECT_TRUE(submitted);
        if (!submitted) return {};
        // httplib does not follow redirects by default, which keeps the 302 and its Location
        // header readable here.
        EXPECT_EQ(submitted->status, 302);
        return submitted->get_header_value("Location");
    }

    std::vector<TrayMenuItem> last_menu() const { return desktop.tray_.menus().back(); }

    // Members are destroyed in reverse order, so the folder goes last, after the state with its
    // open database; desktop likewise outlives state, which keeps a bare pointer to it.
    TempDir dir;
    std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
    std::unique_ptr<dev_service::DevService> service;
    std::shared_ptr<RecordingSyncControl> sync = std::make_shared<RecordingSyncControl>();
    testing::FakeDesktop desktop;
    std::shared_ptr<AppState> state;
    std::unique_ptr<commands::CommandRegistry> registry;
    std::vector<std::function<void()>> spawned;
};

}  // namespace quorvy::rest_test
