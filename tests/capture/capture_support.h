#pragma once
// The application state the capture commands run on: a temporary data folder and database, the
// shared client signed in to the in-process dev service, a fake desktop that records events,
// the print slot and a scanner slot; plus small file helpers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "capture/print_control.h"
#include "capture/scanner_service.h"
#include "commands/bulk_upload_commands.h"
#include "commands/print_commands.h"
#include "commands/scanner_commands.h"
#include "test_support/app_world.h"
#include "test_support/eventually.h"
#include "test_support/files.h"
#include "utils/clock.h"

namespace quorvy::capture_test {

using test::read_file;
using test::write_file;

inline capture::ScannerOptions time_limit(std::chrono::milliseconds limit) {
    capture::ScannerOptions options;
    options.scan_time_limit = limit;
    return options;
}

inline capture::PrintWatcherOptions confirm_after(std::chrono::milliseconds delay) {
    capture::PrintWatcherOptions options;
    options.confirm_delay = delay;
    return options;
}

inline dev_service::FaultRule fault(std::string method, std::string path, int status) {
    return test::status_fault(std::move(method), std::move(path), status, 1);
}

using test::eventually;

class CaptureTest : public ::testing::Test {
  protected:
    // The print watcher's wait before it looks at a new file, on print_clock.
    static constexpr std::chrono::milliseconds kConfirmDelay{200};

    void SetUp() override {
        test::WorldOptions options;
        options.request_timeout = std::chrono::seconds(5);
        options.data_folder = "data";
        ASSERT_TRUE(world.start_world(options));
        service = world.service.get();
        state = test::make_app_state(world, &desktop);
        auto print_options = confirm_after(kConfirmDelay);
        print_options.clock = print_clock;
        state->print_watcher = std::make_shared<capture::PrintWatcherSlot>(print_options);
        state->scanner_service = std::make_shared<capture::ScannerSlot>();
        ASSERT_TRUE(state->db->set_setting("print_folder_path", print_dir().string()));

        commands::register_print_commands(registry);
        commands::register_scanner_commands(registry);
        commands::register_bulk_upload_commands(registry);
        service->clear_requests();
    }

    std::filesystem::path print_dir() const { return dir.path() / "print"; }

    commands::CommandResult run(const std::string& name,
                                const nlohmann::json& args = nlohmann::json::object()) {
        return test::run_command(registry, state, name, args);
    }

    // The events of one name, in order.
    std::vector<nlohmann::json> events(const std::string& name) const {
        return test::events_named(desktop.events_, name);
    }

    // The JSON bodies of the requests to `path`, in order.
    std::vector<nlohmann::json> bodies(const std::string& method, const std::string& path) const {
        return test::request_bodies(*service, method, path);
    }

    test::World world;
    const TempDir& dir = world.dir;
    dev_service::DevService* service = nullptr;
    testing::FakeDesktop desktop;
    std::shared_ptr<ManualClock> print_clock = std::make_shared<ManualClock>();
    std::shared_ptr<AppState> state;
    commands::CommandRegistry registry;
};

}  // namespace quorvy::capture_test
