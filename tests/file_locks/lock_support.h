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

#include "commands/lock_commands.h"
#include "sync/locks/file_locks.h"
#include "test_support/app_world.h"
#include "test_support/eventually.h"
#include "utils/runtime.h"

namespace quorvy::file_locks_test {

using namespace std::chrono_literals;

using test::eventually;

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
        test::WorldOptions options;
        options.request_timeout = 5s;
        options.data_folder = "data";
        options.drive_folder = "drive";
        ASSERT_TRUE(world.start_world(options));
        service = world.service.get();
        state = test::make_app_state(world, &desktop);
        state->runtime = std::make_shared<Runtime>();
        state->file_locks = std::make_shared<sync::FileLocks>(
            state->api_client, program_stop.get_token(), clock, timings);
        ASSERT_TRUE(state->db->set_setting("drive_folder_path", drive().string()));
        commands::register_lock_commands(registry);
        service->clear_requests();
    }

    void TearDown() override {
        if (state && state->file_locks) state->file_locks->stop_all();
    }

    std::filesystem::path drive() const { return world.drive; }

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
        return test::run_command(registry, state, name, args);
    }

    bool locked_on_server(const std::string& id) {
        auto status = run("get_lock_status", {{"fileId", id}});
        EXPECT_TRUE(status) << status.error();
        return status && (*status)["is_locked"] == true;
    }

    std::size_t count(const std::string& method, const std::string& path) const {
        return static_cast<std::size_t>(test::count_requests(*service, method, path));
    }

    std::vector<nlohmann::json> events(const std::string& name) const {
        return test::events_named(desktop.events_, name);
    }

    test::World world;
    const TempDir& dir = world.dir;
    std::stop_source program_stop;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    dev_service::DevService* service = nullptr;
    testing::FakeDesktop desktop;
    std::shared_ptr<AppState> state;
    commands::CommandRegistry registry;
};

}  // namespace quorvy::file_locks_test
