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

#include "app/app_state.h"
#include "capture/print_control.h"
#include "capture/scanner_service.h"
#include "commands/bulk_upload_commands.h"
#include "commands/command_registry.h"
#include "commands/print_commands.h"
#include "commands/scanner_commands.h"
#include "database/connection.h"
#include "desktop_support/fake_desktop.h"
#include "dev_service/dev_service.h"
#include "platform/secret_store.h"
#include "services/api_client.h"
#include "test_support/temp_dir.h"

namespace quorvy::capture_test {

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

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
    dev_service::FaultRule rule;
    rule.method = std::move(method);
    rule.path = std::move(path);
    rule.status = status;
    return rule;
}

// Polls `condition` every 10 ms until it holds or `limit` passes.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

class CaptureTest : public ::testing::Test {
  protected:
    // The print watcher's wait before it looks at a new file, on print_clock.
    static constexpr std::chrono::milliseconds kConfirmDelay{200};

    void SetUp() override {
        auto fixture = dev_service::DevService::load_fixture(QUORVY_DEV_SERVICE_FIXTURE);
        ASSERT_TRUE(fixture) << fixture.error();
        auto created = dev_service::DevService::create(*fixture, dev_service::Options{});
        ASSERT_TRUE(created) << created.error();
        service = std::move(*created);
        ASSERT_TRUE(service->start());

        state = std::make_shared<AppState>();
        state->paths.data_dir = dir.path() / "data";
        state->paths.config_dir = state->paths.data_dir;
        std::filesystem::create_directories(state->paths.data_dir);
        auto db = open_database(state->paths.data_dir / "quorvy.db");
        ASSERT_TRUE(db);
        state->db = *db;
        ApiClientOptions options;
        options.base_url = service->api_base_url();
        options.desktop_secret = dev_service::kTestDesktopSecret;
        options.request_timeout = std::chrono::seconds(5);
        options.secret_store = std::make_shared<MemorySecretStore>();
        state->api_client = std::make_shared<ApiClient>(options);
        auto tokens = service->sign_in_directly("user-alice");
        ASSERT_TRUE(tokens);
        state->api_client->set_access_token(tokens->access_token);
        state->desktop.store(&desktop);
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
        const auto* command = registry.find(name);
        EXPECT_NE(command, nullptr) << name;
        if (command == nullptr) return make_unexpected(std::string("no such command"));
        // Through text, as the page's arguments arrive (non-negative numbers read as unsigned).
        auto read =
            commands::CommandArgs::read(name, command->args, nlohmann::json::parse(args.dump()));
        if (!read) return make_unexpected(read.error());
        std::shared_ptr<AppState> given =
            command->state == commands::StateUse::needed ? state : nullptr;
        return command->body(commands::CommandContext(name, std::move(*read), given));
    }

    // The events of one name, in order.
    std::vector<nlohmann::json> events(const std::string& name) const {
        std::vector<nlohmann::json> out;
        for (auto& [event, payload] : desktop.events_.events()) {
            if (event == name) out.push_back(payload);
        }
        return out;
    }

    // The JSON bodies of the requests to `path`, in order.
    std::vector<nlohmann::json> bodies(const std::string& method, const std::string& path) const {
        std::vector<nlohmann::json> out;
        for (const auto& r : service->requests()) {
            if (r.method == method && r.path == path) out.push_back(nlohmann::json::parse(r.body));
        }
        return out;
    }

    TempDir dir;
    std::unique_ptr<dev_service::DevService> service;
    testing::FakeDesktop desktop;
    std::shared_ptr<ManualClock> print_clock = std::make_shared<ManualClock>();
    std::shared_ptr<AppState> state;
    commands::CommandRegistry registry;
};

}  // namespace quorvy::capture_test
