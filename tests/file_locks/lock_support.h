#pragma once
// The state the lock commands run on: a temporary database and drive folder, the shared client
// signed in to the in-process dev service as Alice, a fake desktop recording events and opened
// files, and the lock book on a virtual clock that the tests move.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "app/app_state.h"
#include "commands/command_registry.h"
#include "commands/lock_commands.h"
#include "database/connection.h"
#include "desktop_support/fake_desktop.h"
#include "dev_service/dev_service.h"
#include "platform/secret_store.h"
#include "services/api_client.h"
#include "sync/locks/file_locks.h"
#include "test_support/temp_dir.h"
#include "utils/runtime.h"

namespace quorvy::file_locks_test {

using namespace std::chrono_literals;

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

inline sync::FileLockTimings fast_timings() {
    sync::FileLockTimings t;
    t.renew_interval = 100ms;
    t.monitor_start_delay = 50ms;
    t.monitor_poll_interval = 100ms;
    t.modified_grace = 100ms;
    return t;
}

class LockTest : public ::testing::Test {
  protected:
    void SetUp() override { start(fast_timings()); }

    void start(sync::FileLockTimings timings) {
        auto fixture = dev_service::DevService::load_fixture(QUORVY_DEV_SERVICE_FIXTURE);
        ASSERT_TRUE(fixture) << fixture.error();
        auto created = dev_service::DevService::create(*fixture, dev_service::Options{});
        ASSERT_TRUE(created) << created.error();
        service = std::move(*created);
        ASSERT_TRUE(service->start());

        state = std::make_shared<AppState>();
        state->paths.data_dir = dir.path() / "data";
        std::filesystem::create_directories(state->paths.data_dir);
        auto db = open_database(state->paths.data_dir / "quorvy.db");
        ASSERT_TRUE(db);
        state->db = *db;
        ApiClientOptions options;
        options.base_url = service->api_base_url();
        options.desktop_secret = dev_service::kTestDesktopSecret;
        options.request_timeout = 5s;
        options.secret_store = std::make_shared<MemorySecretStore>();
        state->api_client = std::make_shared<ApiClient>(options);
        auto tokens = service->sign_in_directly("user-alice");
        ASSERT_TRUE(tokens);
        state->api_client->set_access_token(tokens->access_token);
        state->desktop.store(&desktop);
        state->runtime = std::make_shared<Runtime>();
        state->file_locks = std::make_shared<sync::FileLocks>(
            state->api_client, program_stop.get_token(), clock, timings);
        ASSERT_TRUE(state->db->set_setting("drive_folder_path", drive().string()));
        std::filesystem::create_directories(drive());
        commands::register_lock_commands(registry);
        service->clear_requests();
    }

    void TearDown() override {
        if (state && state->file_locks) state->file_locks->stop_all();
    }

    std::filesystem::path drive() const { return dir.path() / "drive"; }

    // Once `loops` of the lock book's threads wait on the clock, moves it by `by`.
    void pass(SteadyDuration by, std::size_t loops = 1) {
        ASSERT_TRUE(clock->await_waiting(loops)) << loops << " loops never waited at once";
        clock->advance(by);
    }

    // A file row of `id` at `relative` ("\" separators); none: a row without a local path.
    void add_row(const std::string& id, std::optional<std::string> relative) {
        SyncState row;
        row.id = id;
        row.type = "file";
        row.name = id + ".txt";
        row.local_path = std::move(relative);
        ASSERT_TRUE(state->db->upsert_sync_state(row));
    }

    commands::CommandResult run(const std::string& name,
                                const nlohmann::json& args = nlohmann::json::object()) {
        const auto* command = registry.find(name);
        EXPECT_NE(command, nullptr) << name;
        if (command == nullptr) return make_unexpected(std::string("no such command"));
        auto read =
            commands::CommandArgs::read(name, command->args, nlohmann::json::parse(args.dump()));
        if (!read) return make_unexpected(read.error());
        return command->body(commands::CommandContext(name, std::move(*read), state));
    }

    bool locked_on_server(const std::string& id) {
        auto status = run("get_lock_status", {{"fileId", id}});
        EXPECT_TRUE(status) << status.error();
        return status && (*status)["is_locked"] == true;
    }

    std::size_t count(const std::string& method, const std::string& path) const {
        std::size_t n = 0;
        for (const auto& r : service->requests()) n += r.method == method && r.path == path;
        return n;
    }

    std::vector<nlohmann::json> events(const std::string& name) const {
        std::vector<nlohmann::json> out;
        for (auto& [event, payload] : desktop.events_.events()) {
            if (event == name) out.push_back(payload);
        }
        return out;
    }

    TempDir dir;
    std::stop_source program_stop;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<dev_service::DevService> service;
    testing::FakeDesktop desktop;
    std::shared_ptr<AppState> state;
    commands::CommandRegistry registry;
};

}  // namespace quorvy::file_locks_test
