// Checks the native command table against the contract file that the page is built against, so
// that the two sides cannot drift apart silently.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "commands/command_table.h"

#ifndef QUORVY_CONTRACT_FILE
#error "QUORVY_CONTRACT_FILE must name the page's contract file"
#endif

namespace quorvy::commands {
namespace {

using nlohmann::json;

json load_contract() {
    std::ifstream in(QUORVY_CONTRACT_FILE);
    if (!in) throw std::runtime_error("cannot open " + std::string(QUORVY_CONTRACT_FILE));
    return json::parse(in);
}

const json* find_contract_command(const json& contract, const std::string& name) {
    for (const json& command : contract.at("commands")) {
        if (command.at("name").get<std::string>() == name) return &command;
    }
    return nullptr;
}

// The parts of a contract type that the native reader enforces; "values" are informative only.
json enforced_type(const json& type) {
    json enforced = {{"type", type.at("type")}};
    for (const char* key : {"format", "record"}) {
        if (type.contains(key)) enforced[key] = type.at(key);
    }
    if (type.contains("items")) enforced["items"] = enforced_type(type.at("items"));
    return enforced;
}

// One text per difference between the registered commands and the contract.
std::vector<std::string> contract_mismatches(const CommandRegistry& registry,
                                             const json& contract) {
    std::vector<std::string> mismatches;
    for (const Command* command : registry.commands()) {
        const json* expected = find_contract_command(contract, command->name);
        if (expected == nullptr) {
            mismatches.push_back(command->name + ": not in the contract");
            continue;
        }
        std::vector<std::string> keys;
        for (const ArgSpec& spec : command->args) keys.push_back(spec.key);
        std::vector<std::string> expected_keys;
        for (const json& a : expected->at("args")) expected_keys.push_back(a.at("key"));
        if (keys != expected_keys) {
            mismatches.push_back(command->name + ": argument keys " + json(keys).dump() +
                                 ", contract " + json(expected_keys).dump());
            continue;
        }
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const json& contract_arg = expected->at("args").at(i);
            const ArgSpec& spec = command->args[i];
            if (enforced_type(spec.type) != enforced_type(contract_arg.at("type"))) {
                mismatches.push_back(command->name + "." + spec.key + ": type " + spec.type.dump() +
                                     ", contract " + contract_arg.at("type").dump());
            }
            if (spec.optional != contract_arg.value("optional", false)) {
                mismatches.push_back(command->name + "." + spec.key + ": optional differs");
            }
        }
        const bool needs_state = command->state == StateUse::needed;
        if (needs_state != expected->at("needsState").get<bool>()) {
            mismatches.push_back(command->name + ": needsState differs");
        }
    }
    return mismatches;
}

TEST(BridgeContract, EveryRegisteredCommandMatchesTheContract) {
    const json contract = load_contract();
    const auto registry = build_command_registry({});
    ASSERT_NE(registry->find("is_on_demand_supported"), nullptr);
    EXPECT_EQ(contract_mismatches(*registry, contract), std::vector<std::string>{});
}

TEST(BridgeContract, DriftOnTheNativeSideIsReported) {
    const json contract = load_contract();
    CommandRegistry registry;
    auto body = [](const CommandContext&) -> CommandResult { return ResultJson(nullptr); };
    registry.add("open_file", {arg<std::string>("fileId")}, body);  // as contracted
    registry.add("open_files", {arg<std::string>("fileId")}, body);
    registry.add("pin_file", {arg<std::string>("fileID")}, body);
    registry.add("unpin_file", {arg<std::string>("fileId"), arg<std::string>("force")}, body);
    registry.add("get_recent_activity", {arg<std::uint32_t>("limit")}, body);
    registry.add("set_print_enabled", {arg<std::string>("enabled")}, body);
    registry.add("get_file_names", {arg<std::string>("fileIds")}, body);
    registry.add_stateless("get_auth_state", {}, body);

    EXPECT_EQ(
        contract_mismatches(registry, contract),
        (std::vector<std::string>{
            R"(get_auth_state: needsState differs)",
            R"(get_file_names.fileIds: type {"type":"string"}, contract {"items":{"type":"string"},"type":"array"})",
            R"(get_recent_activity.limit: optional differs)",
            R"(open_files: not in the contract)",
            R"(pin_file: argument keys ["fileID"], contract ["fileId"])",
            R"(set_print_enabled.enabled: type {"type":"string"}, contract {"type":"boolean"})",
            R"(unpin_file: argument keys ["fileId","force"], contract ["fileId"])",
        }));
}

TEST(BridgeContract, TheBridgeTextsAreThoseThePageExpects) {
    const json errors = load_contract().at("bridgeErrors");
    EXPECT_EQ(command_not_found_text("{}"), errors.at("notFound"));
    EXPECT_EQ(missing_key_text("{}", "{}"), errors.at("missingKey"));
    EXPECT_EQ(invalid_args_text("{}", "{}", "{}"), errors.at("invalidArgs"));
}

}  // namespace
}  // namespace quorvy::commands
