// The update commands' answers and events carry exactly the keys the page's contract names.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "commands/update_commands.h"

namespace quorvy::commands {
namespace {

using nlohmann::json;

// Reads the key names in the order in which the contract file lists the record's fields. A missing
// file, record or field makes the JSON library throw, which fails the test instead of comparing
// against an empty list.
std::vector<std::string> contract_keys(const std::string& record) {
    std::ifstream in(QUORVY_CONTRACT_FILE);
    const json contract = json::parse(in);
    std::vector<std::string> keys;
    for (const json& field : contract.at("records").at(record).at("fields")) {
        keys.push_back(field.at("key").get<std::string>());
    }
    return keys;
}

// A template because the offer and the events use different JSON types. Keys come out in the
// object's own iteration order, so callers must compare against a list in that same order.
template <class J>
std::vector<std::string> keys_of(const J& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

TEST(UpdateCommandsTest, OfferAndDownloadEventsFollowTheContract) {
    const ResultJson offer = to_json(UpdateInfo{"0.2.0", std::nullopt, "2026-12-01"});
    EXPECT_EQ(keys_of(offer), contract_keys("UpdateInfo"));
    EXPECT_TRUE(offer.at("notes").is_null());

    using Kind = UpdateDownloadEvent::Kind;
    const json started = to_json(UpdateDownloadEvent{Kind::Started, 42, 0});
    const json unknown = to_json(UpdateDownloadEvent{Kind::Started, std::nullopt, 0});
    const json piece = to_json(UpdateDownloadEvent{Kind::Progress, std::nullopt, 7});
    const json finished = to_json(UpdateDownloadEvent{Kind::Finished, std::nullopt, 0});
    // A plain nlohmann json object iterates its keys alphabetically: chunkLength, contentLength,
    // event. The contract's list is therefore sorted first, whereas the offer above is compared in
    // the contract's own order.
    auto sorted = contract_keys("UpdateDownloadEvent");
    std::sort(sorted.begin(), sorted.end());
    // All four events must carry the full key set, so a value that is absent shows up as null and
    // its key is not dropped.
    for (const json& e : {started, unknown, piece, finished}) EXPECT_EQ(keys_of(e), sorted);
    EXPECT_EQ(started,
              json({{"event", "Started"}, {"contentLength", 42}, {"chunkLength", nullptr}}));
    EXPECT_TRUE(unknown.at("contentLength").is_null());
    EXPECT_EQ(piece, json({{"event", "Progress"}, {"contentLength", nullptr}, {"chunkLength", 7}}));
    EXPECT_EQ(finished.at("event"), "Finished");
}

}  // namespace
}  // namespace quorvy::commands
