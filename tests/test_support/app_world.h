#pragma once
// The application state over a test world (its folders, database and signed-in client, a fake
// desktop), and the page's way of running a command against it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "commands/command_registry.h"
#include "desktop_support/fake_desktop.h"
#include "test_support/world.h"

namespace quorvy::test {

inline std::shared_ptr<AppState> make_app_state(const World& world, Desktop* desktop) {
    auto state = std::make_shared<AppState>();
    state->paths.data_dir = world.data_dir;
    state->paths.config_dir = world.data_dir;
    state->db = world.db;
    state->api_client = world.api;
    state->desktop.store(desktop);
    return state;
}

// Runs `name` as the dispatcher does: the arguments read through text (as the page's arrive,
// non-negative numbers as unsigned), the state given only to a command that needs it.
inline commands::CommandResult run_command(const commands::CommandRegistry& registry,
                                           const std::shared_ptr<AppState>& state,
                                           const std::string& name,
                                           const nlohmann::json& args = nlohmann::json::object()) {
    const auto* command = registry.find(name);
    EXPECT_NE(command, nullptr) << name;
    if (command == nullptr) return make_unexpected(std::string("no such command"));
    auto read =
        commands::CommandArgs::read(name, command->args, nlohmann::json::parse(args.dump()));
    if (!read) return make_unexpected(read.error());
    std::shared_ptr<AppState> given =
        command->state == commands::StateUse::needed ? state : nullptr;
    return command->body(commands::CommandContext(name, std::move(*read), given));
}

// The payloads of the events of one name, in order.
inline std::vector<nlohmann::json> events_named(const testing::FakeEventSink& sink,
                                                const std::string& name) {
    std::vector<nlohmann::json> out;
    for (const auto& [event, payload] : sink.events()) {
        if (event == name) out.push_back(payload);
    }
    return out;
}

}  // namespace quorvy::test
