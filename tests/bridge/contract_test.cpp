// Checks the native command table against the contract file that the page is built against, so
// that the two sides cannot drift apart silently.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture_records.h"
#include "commands/auth_commands.h"
#include "commands/command_table.h"
#include "commands/file_commands.h"
#include "commands/lock_commands.h"
#include "commands/settings_commands.h"
#include "commands/update_commands.h"
#include "lib/framework_commands.h"
#include "services/api_writers.h"
#include "sync/locks/file_locks.h"
#include "sync/remote/conflicts.h"
#include "sync/engine/status_report.h"

#ifndef QUORVY_CONTRACT_FILE
#error "QUORVY_CONTRACT_FILE must name the page's contract file"
#endif

namespace quorvy::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Opens the file afresh on each call and returns the parsed document by value. A file that cannot
// be opened throws here and malformed JSON throws from the parser, so either one fails the calling
// test instead of passing as an empty contract. Callers keep the result in a local, since the
// lookups below hand out pointers and references into it.
json load_contract() {
    std::ifstream in(QUORVY_CONTRACT_FILE);
    if (!in) throw std::runtime_error("cannot open " + std::string(QUORVY_CONTRACT_FILE));
    return json::parse(in);
}

// The result points into `contract`, so it is valid only as long as the caller's document lives.
// An unknown name gives null; if a name stood twice in the contract, the first entry would be
// taken.
const json* find_contract_command(const json& contract, const std::string& name) {
    for (const json& command : contract.at("commands")) {
        if (command.at("name").get<std::string>() == name) return &command;
    }
    return nullptr;
}

// The parts of a contract type that the native reader enforces; "values" are informative only.
json enforced_type(const json& type) {
    // The double braces build an object with one pair. A type such as
    // {"type":"string","values":["a","b"]} comes out as {"type":"string"}, so a differing list of
    // values is not reported as a mismatch.
    json enforced = {{"type", type.at("type")}};
    for (const char* key : {"format", "record"}) {
        if (type.contains(key)) enforced[key] = type.at(key);
    }
    // Recursing here strips the informative parts from element types as well, at whatever depth
    // arrays are nested.
    if (type.contains("items")) enforced["items"] = enforced_type(type.at("items"));
    return enforced;
}

// What the contract says of a command: its name, declared arguments and use of the state.
struct DeclaredCommand {
    std::string name;
    // Not owned: it points at the argument list inside the registry's command or the desktop
    // service, which has to outlive this entry.
    const std::vector<ArgSpec>* args;
    bool needs_state;
};

// Keeps the order of `registry.commands()`, and the mismatch texts later follow that same order.
// The returned entries point into the registry, so it must not be destroyed while they are in use.
std::vector<DeclaredCommand> declared(const CommandRegistry& registry) {
    std::vector<DeclaredCommand> out;
    for (const Command* command : registry.commands()) {
        out.push_back({command->name, &command->args, command->state == StateUse::needed});
    }
    return out;
}

// Brings the desktop services into the same shape as registry commands, so that one comparison
// covers both. They are entered as not needing the state, which means the contract must say
// `needsState` false for each of them.
std::vector<DeclaredCommand> declared_desktop_services() {
    std::vector<DeclaredCommand> out;
    // The loop variable has to be a reference: the address of its `args` is stored, and with a
    // copy that pointer would dangle after each turn.
    for (const auto& service : platform::desktop_services()) {
        out.push_back({std::string(service.name), &service.args, false});
    }
    return out;
}

// One text per difference between the declared commands and the contract.
std::vector<std::string> contract_mismatches(const std::vector<DeclaredCommand>& commands,
                                             const json& contract) {
    std::vector<std::string> mismatches;
    for (const DeclaredCommand& declared_command : commands) {
        const DeclaredCommand* command = &declared_command;
        const json* expected = find_contract_command(contract, command->name);
        // Without a contract entry there is nothing to compare with, so the name alone is reported
        // and the remaining checks, which dereference `expected`, are skipped.
        if (expected == nullptr) {
            mismatches.push_back(command->name + ": not in the contract");
            continue;
        }
        std::vector<std::string> keys;
        for (const ArgSpec& spec : *command->args) keys.push_back(spec.key);
        std::vector<std::string> expected_keys;
        for (const json& a : expected->at("args")) expected_keys.push_back(a.at("key"));
        // Keys are compared as ordered lists, so a renamed, added, missing or moved argument is
        // reported once with both lists in full. The loop below pairs arguments by index and
        // relies on this early exit: with ["fileId","force"] against ["fileId"], `at(1)` on the
        // contract side would throw.
        if (keys != expected_keys) {
            mismatches.push_back(command->name + ": argument keys " + json(keys).dump() +
                                 ", contract " + json(expected_keys).dump());
            continue;
        }
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const json& contract_arg = expected->at("args").at(i);
            const ArgSpec& spec = (*command->args)[i];
            // Only the reduced types are compared, but the message prints the full ones, so a text
            // may also show `values` that played no part in the difference.
            if (enforced_type(spec.type) != enforced_type(contract_arg.at("type"))) {
                mismatches.push_back(command->name + "." + spec.key + ": type " + spec.type.dump() +
                                     ", contract " + contract_arg.at("type").dump());
            }
            // An argument without an `optional` entry in the contract counts as required.
            if (spec.optional != contract_arg.value("optional", false)) {
                mismatches.push_back(command->name + "." + spec.key + ": optional differs");
            }
        }
        // Reached only when the argument keys agree, so a command with wrong keys gets no text
        // about the state. `needsState` has no default: a contract entry without it throws.
        if (command->needs_state != expected->at("needsState").get<bool>()) {
            mismatches.push_back(command->name + ": needsState differs");
        }
    }
    return mismatches;
}

// Covers the direction from native to contract: each registered command must be in the contract
// with the same arguments and use of the state. The opposite direction is checked by
// EveryContractCommandIsServed.
TEST(BridgeContract, EveryRegisteredCommandMatchesTheContract) {
    const json contract = load_contract();
    const auto registry = build_command_registry({});
    // An empty registry would produce no mismatches and pass, so one known command is required
    // before the comparison counts.
    ASSERT_NE(registry->find("is_on_demand_supported"), nullptr);
    // Comparing with an empty list, rather than testing for emptiness, makes a failure print every
    // mismatch text.
    EXPECT_EQ(contract_mismatches(declared(*registry), contract), std::vector<std::string>{});
}

TEST(BridgeContract, TheDesktopServicesMatchTheContract) {
    const json contract = load_contract();
    EXPECT_EQ(contract_mismatches(declared_desktop_services(), contract),
              std::vector<std::string>{});
}

// Walks the contract instead of the registry and so finds commands that the page may call but
// nothing on the native side answers. A command counts as served if either the registry or the
// desktop services know its name.
TEST(BridgeContract, EveryContractCommandIsServed) {
    const json contract = load_contract();
    const auto registry = build_command_registry({});
    // Names are gathered rather than asserted one at a time, so one run shows all the gaps.
    std::vector<std::string> unserved;
    for (const json& command : contract.at("commands")) {
        const auto name = command.at("name").get<std::string>();
        const auto& services = platform::desktop_services();
        const bool desktop = std::any_of(services.begin(), services.end(),
                                         [&](const auto& s) { return s.name == name; });
        if (registry->find(name) == nullptr && !desktop) unserved.push_back(name);
    }
    EXPECT_EQ(unserved, std::vector<std::string>{});
}

// Tests the comparison itself: a registry with one deliberate deviation per command must give
// exactly one text for each, and the correctly declared `open_file` must give none.
TEST(BridgeContract, DriftOnTheNativeSideIsReported) {
    const json contract = load_contract();
    CommandRegistry registry;
    // The body is only there to satisfy registration. The comparison reads names, arguments and
    // state use, and runs no command.
    auto body = [](const CommandContext&) -> CommandResult { return ResultJson(nullptr); };
    registry.add("open_file", {arg<std::string>("fileId")}, body);  // as contracted
    registry.add("open_files", {arg<std::string>("fileId")}, body);
    registry.add("pin_file", {arg<std::string>("fileID")}, body);
    registry.add("unpin_file", {arg<std::string>("fileId"), arg<std::string>("force")}, body);
    // The type agrees with the contract here and only the missing optional mark differs, which
    // shows that the two are checked independently.
    registry.add("get_recent_activity", {arg<std::uint32_t>("limit")}, body);
    registry.add("set_print_enabled", {arg<std::string>("enabled")}, body);
    registry.add("get_file_names", {arg<std::string>("fileIds")}, body);
    // Registered without the state although the contract requires it; the arguments agree, so the
    // check of `needsState` is reached.
    registry.add_stateless("get_auth_state", {}, body);

    // The texts are expected in order of command name, not of registration, because they follow
    // `registry.commands()`. Within a dumped type the keys are alphabetical too, hence "items"
    // before "type".
    EXPECT_EQ(
        contract_mismatches(declared(registry), contract),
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

// Passing "{}" for each value turns the built message back into its template, which can then be
// compared with the contract's text, placeholders included. A change in wording on one side alone
// fails here.
TEST(BridgeContract, TheBridgeTextsAreThoseThePageExpects) {
    const json errors = load_contract().at("bridgeErrors");
    EXPECT_EQ(command_not_found_text("{}"), errors.at("notFound"));
    EXPECT_EQ(missing_key_text("{}", "{}"), errors.at("missingKey"));
    EXPECT_EQ(invalid_args_text("{}", "{}", "{}"), errors.at("invalidArgs"));
}

// ---- the records the native side writes ----

std::vector<std::string> field_keys(const json& record) {
    // Keeps the order of the contract's `fields` array, which is the order that `check_record`
    // demands of the writers.
    std::vector<std::string> keys;
    for (const json& field : record.at("fields")) keys.push_back(field.at("key"));
    return keys;
}

// Declared ahead because `check_record` and `check_nested` call each other to descend through
// nested records.
void check_record(const json& contract, const std::string& name, const ordered_json& written,
                  std::vector<std::string>& out);

// Follows a field's contract type into the records it holds.
void check_nested(const json& contract, const json& type, const ordered_json& value,
                  std::vector<std::string>& out) {
    // A null is accepted for a field of any type and ends the descent. The sample values therefore
    // have to fill optional records, or their keys would go unchecked.
    if (value.is_null()) return;
    if (type.at("type") == "record") {
        check_record(contract, type.at("record"), value, out);
    } else if (type.at("type") == "array" && value.is_array()) {
        // Each element is checked against the one item type, so an empty array checks nothing; the
        // sample records hold at least one element for this reason.
        for (const ordered_json& item : value) check_nested(contract, type.at("items"), item, out);
    }
}

// One text per difference between a written record and the contract's keys and their order,
// nested records included, each naming the record and the key.
void check_record(const json& contract, const std::string& name, const ordered_json& written,
                  std::vector<std::string>& out) {
    // Throws if the contract has no record of this name, so a misspelt name in the table of
    // writers fails the test.
    const json& record = contract.at("records").at(name);
    if (!written.is_object()) {
        out.push_back(name + ": written as " + std::string(written.type_name()));
        return;
    }
    const std::vector<std::string> expected = field_keys(record);
    std::vector<std::string> keys;
    // `ordered_json` iterates in the order of insertion, which is the order written out. A plain
    // `json` would sort the keys and hide any difference in order.
    for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
    const auto has = [](const std::vector<std::string>& list, const std::string& key) {
        return std::find(list.begin(), list.end(), key) != list.end();
    };
    bool same_set = true;
    for (const auto& key : expected) {
        if (!has(keys, key)) {
            out.push_back(name + "." + key + ": not written");
            same_set = false;
        }
    }
    for (const auto& key : keys) {
        if (!has(expected, key)) {
            out.push_back(name + "." + key + ": written but not in the contract");
            same_set = false;
        }
    }
    // Order is judged only when both sides have the same keys; otherwise one missing key would
    // also be reported as a shift of those after it. Written keys are unique and all among the
    // expected ones at this point, so `expected[i]` stays in range.
    if (same_set) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] != expected[i]) {
                out.push_back(name + "." + keys[i] + ": written at place " + std::to_string(i) +
                              ", where the contract has " + expected[i]);
                // One misplaced key displaces others, so only the first is named. With event,
                // chunkLength, contentLength against event, contentLength, chunkLength, the text
                // is about place 1 and place 2 is left out.
                break;
            }
        }
    }
    for (const json& field : record.at("fields")) {
        const std::string key = field.at("key");
        // The descent goes on even after mismatches at this level. A key that was not written has
        // been reported above and is skipped, since `at` would throw on it.
        if (written.contains(key)) check_nested(contract, field.at("type"), written.at(key), out);
    }
}

// Every writer of a contract record, given values that fill each nested record.
std::vector<std::pair<std::string, ordered_json>> written_records() {
    const AuthUserInfo user{"u1", "ana@example.com", "Ana", "a1", "Firm"};
    const Contact contact{"c1", "Ana", "Lee", std::nullopt, "individual"};
    capture::ScannedFile file{};
    capture::ScannedFolder folder{};
    // Lists are given one element each so that the check descends into the nested record; with the
    // default empty list only the outer keys would be seen.
    folder.files = {file};
    capture::ScanResult scan{};
    scan.folders = {folder};
    scan.root_files = {file};
    capture::FolderMatch match{};
    // An unmatched folder is written with null here, which would end the descent, so a match is
    // filled in.
    match.match_result = capture::ContactMatch{};
    capture::BulkMatchPlan plan{};
    plan.matches = {match};
    plan.root_files = {file};
    plan.contacts = {contact};
    capture::BulkUploadProgress progress{};
    progress.errors = {capture::BulkUploadError{}};
    capture::BulkUploadResult result{};
    result.errors = {capture::BulkUploadError{}};
    ChangeQueueEntry change{};
    change.local_path = "General\\a.pdf";
    LockStatusData status{};
    status.is_locked = true;
    UpdateDownloadEvent started{};
    started.content_length = 10;

    return {
        {"SyncStatusReport", sync_status_report_json("idle", "2024-05-01T10:00:00Z", 2)},
        {"ActivityItem", activity_item_json(change)},
        {"PendingChangeDetail", pending_change_detail_json(change)},
        {"PendingConflict", pending_conflict_json(PendingConflict{})},
        {"OpenFileResult", open_file_result_json(lock_status_json(AcquireLockData{}))},
        {"SyncedFile", synced_file_json(SyncState{}, true)},
        {"LockStatus", lock_status_json(AcquireLockData{})},
        {"LockStatus", lock_status_json(status, "f1")},
        {"ScannedFile", capture::to_json(file)},
        {"ScannedFolder", capture::to_json(folder)},
        {"ScanResult", capture::to_json(scan)},
        {"Contact", contact_json(contact)},
        {"ContactMatch", capture::to_json(capture::ContactMatch{})},
        {"FolderMatch", capture::to_json(match)},
        {"BulkMatchPlan", capture::to_json(plan)},
        {"BulkUploadError", capture::to_json(capture::BulkUploadError{})},
        {"BulkUploadProgress", capture::to_json(progress)},
        {"BulkUploadResult", capture::to_json(result)},
        {"DetectedPdf", capture::to_json(capture::DetectedPdf{})},
        {"UploadFileResult", capture::upload_file_result_json("f1")},
        {"PrintUploadComplete", capture::print_upload_complete_json("a.pdf", "f1")},
        {"ScannerDevice", capture::to_json(capture::ScannerDevice{})},
        {"ScannedDocument", capture::to_json(capture::ScannedDocument{})},
        {"ScanSettings", capture::to_json(capture::ScanSettings{})},
        {"AppSettings", to_json(AppSettings{})},
        {"PendingAuthCallback", pending_auth_callback_json({"code", "state"})},
        {"PendingAuthCallback", ordered_json::parse(to_json_text({"code", "state"}))},
        {"AuthUserInfo", auth_user_info_json(user)},
        {"AuthState", auth_state_json(true, user)},
        {"ExchangeCodeResult", exchange_code_result_json(true, user, std::nullopt)},
        {"PkceChallenge", start_auth()},
        {"LockAutoReleased", sync::lock_auto_released_json("f1", true)},
        {"UpdateInfo", to_json(UpdateInfo{"1.2.0", "notes", std::nullopt})},
        {"UpdateDownloadEvent", to_json(started)},
    };
}

TEST(BridgeContract, EveryRecordWriterWritesTheContractsKeysInOrder) {
    const json contract = load_contract();
    std::vector<std::string> mismatches;
    // All writers share one list of mismatches, so a single run names every record that drifted.
    for (const auto& [name, written] : written_records()) {
        check_record(contract, name, written, mismatches);
    }
    EXPECT_EQ(mismatches, std::vector<std::string>{});
}

TEST(BridgeContract, EveryRecordIsWrittenByACheckedWriterOrOnlyRead) {
    // Records that only travel from the page to the native side, read there by the strict
    // readers; RecentActivity is the one-key wrapper that get_recent_activity writes around
    // checked ActivityItem records.
    const std::set<std::string> not_written = {
        "RecentActivity", "UploadAssignment",     "ExecuteBulkUploadRequest", "PrintUploadRequest",
        "ScanRequest",    "ScannerUploadRequest", "ExchangeCodeRequest"};
    std::set<std::string> checked;
    for (const auto& [name, written] : written_records()) checked.insert(name);
    std::vector<std::string> unchecked;
    const json contract = load_contract();  // kept: items() only refers to it
    for (const auto& [name, record] : contract.at("records").items()) {
        // A record added to the contract fails here until it either gets an entry in
        // `written_records` or is listed above as not written.
        if (!checked.contains(name) && !not_written.contains(name)) unchecked.push_back(name);
    }
    EXPECT_EQ(unchecked, std::vector<std::string>{});
}

TEST(BridgeContract, AWriterThatDriftsIsNamedByRecordAndKey) {
    const json contract = load_contract();
    struct Case {
        const char* what;
        const char* record;
        ordered_json written;
        std::vector<std::string> expected;
    };
    // Starts from the real writer's output and renames one key, so the rename is the only
    // deviation. Inside OpenFileResult it must be reported under LockStatus, the nested record's
    // own name, first as a key not written and then as one not in the contract.
    ordered_json lock = lock_status_json(AcquireLockData{});
    ordered_json renamed_lock = lock;
    renamed_lock.erase("client_id");
    renamed_lock["clientId"] = "c";
    const Case cases[] = {
        {"keys in another order",
         "UpdateDownloadEvent",
         ordered_json{{"event", "Started"}, {"chunkLength", nullptr}, {"contentLength", nullptr}},
         {"UpdateDownloadEvent.chunkLength: written at place 1, where the contract has "
          "contentLength"}},
        {"a key left out",
         "PendingAuthCallback",
         ordered_json{{"code", "c"}},
         {"PendingAuthCallback.state: not written"}},
        {"a key of its own",
         "ScannerDevice",
         ordered_json{{"id", "d"}, {"name", "n"}, {"vendor", "v"}},
         {"ScannerDevice.vendor: written but not in the contract"}},
        {"a nested record that drifted",
         "OpenFileResult",
         ordered_json{{"lock", renamed_lock}},
         {"LockStatus.client_id: not written",
          "LockStatus.clientId: written but not in the contract"}},
        {"not an object",
         "UploadFileResult",
         ordered_json("f1"),
         {"UploadFileResult: written as string"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> mismatches;
        check_record(contract, c.record, c.written, mismatches);
        EXPECT_EQ(mismatches, c.expected) << c.what;
    }
}

}  // namespace
}  // namespace quorvy::commands
