// The kept sign-in result: storing and taking exclude each other, and an exchanged code is gone.
#include "app/pending_auth_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "test_support/temp_dir.h"

namespace quorvy {
namespace {

TEST(PendingAuthStore, StoringAndTakingExcludeEachOther) {
    // A poll between the memory half and the file half of a store would answer the code and
    // then find the same code again in the file, written just after.
    TempDir dir;
    PendingAuthStore store(dir.path() / "pending_auth.json");
    constexpr int kStores = 300;
    std::atomic<bool> done{false};
    std::vector<std::string> answered;
    std::thread taker([&] {
        while (!done.load()) {
            if (auto taken = store.take().callback) answered.push_back(taken->code);
        }
    });
    for (int i = 0; i < kStores; ++i) {
        const auto stored = store.store({std::to_string(i), "s"}, true);
        ASSERT_TRUE(stored.written) << stored.write_error.value_or("");
    }
    done = true;
    taker.join();
    if (auto taken = store.take().callback) answered.push_back(taken->code);
    EXPECT_EQ(store.take().callback, std::nullopt);
    const std::set<std::string> distinct(answered.begin(), answered.end());
    EXPECT_EQ(distinct.size(), answered.size()) << "a result was answered twice";
    ASSERT_FALSE(answered.empty());
    EXPECT_EQ(answered.back(), std::to_string(kStores - 1));
}

TEST(PendingAuthStore, AnExchangedCodeIsDroppedAndRefusedLater) {
    TempDir dir;
    const auto file = dir.path() / "pending_auth.json";
    PendingAuthStore store(file);
    store.store({"used", "s"}, true);
    store.consume("used");
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(store.take().callback, std::nullopt);

    // A late copy: refused in memory, and one that another start wrote is not answered.
    EXPECT_TRUE(store.store({"used", "s"}, true).refused);
    ASSERT_TRUE(write_pending_auth(file, {"used", "s"}));
    EXPECT_EQ(store.take().callback, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(file));

    // A newer sign-in's result is not the exchanged one: it stays.
    store.store({"newer", "s"}, true);
    store.consume("used");
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(store.take().callback, (PendingAuthCallback{"newer", "s"}));
}

}  // namespace
}  // namespace quorvy
