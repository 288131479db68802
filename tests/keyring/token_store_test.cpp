/*
 * Runs TokenStore and SessionTokens against an in-memory secret store and a log capture.
 * TokenStore keeps no token values of its own: it works on two credentials under kApplicationId
 * and turns store errors into KeyringError. SessionTokens adds tokens held in memory and two
 * once-only notices on top of it. The tests switch faults on in the shared store, then compare the
 * result, the stored credential and the log lines.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "keyring/log_capture.h"
#include "services/token_store.h"

namespace quorvy {
namespace {

using Op = MemorySecretStore::Operation;
using spdlog::level::err;
using spdlog::level::warn;

class TokenStoreTest : public ::testing::Test {
  protected:
    // Reads the store directly, past the TokenStore, so a test can tell what was really written
    // from what a token object reports.
    std::optional<std::string> stored(std::string_view user) const {
        return secrets->peek(kApplicationId, user);
    }

    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    // Attached before the test body runs and, as a base member, also before the session of
    // SessionTokensTest is built, so messages from constructors are caught too.
    testing::LogCapture logs;
};

TEST(KeyringError, Texts) {
    EXPECT_EQ(KeyringError::access_error("x").to_string(), "Failed to access keyring: x");
    EXPECT_EQ(KeyringError::store_error("x").to_string(), "Failed to store in keyring: x");
    EXPECT_EQ(KeyringError::delete_error("x").to_string(), "Failed to delete from keyring: x");
    EXPECT_EQ(fmt::format("{}", KeyringError::access_error("y")), "Failed to access keyring: y");
}

TEST_F(TokenStoreTest, KeepsEachTokenInItsOwnCredentialSharedByAllInstances) {
    TokenStore writer(secrets);
    EXPECT_EQ(secrets->size(), 0u);  // construction touches no credential
    ASSERT_TRUE(writer.store_access_token("acc-1"));
    ASSERT_TRUE(writer.store_refresh_token("ref-1"));
    EXPECT_EQ(stored("access_token"), "acc-1");
    EXPECT_EQ(stored("refresh_token"), "ref-1");

    TokenStore reader(secrets);
    EXPECT_EQ(reader.load_access_token().value(), "acc-1");
    EXPECT_EQ(reader.load_refresh_token().value(), "ref-1");

    ASSERT_TRUE(reader.store_access_token("acc-2"));
    // The writer sees the value that the reader stored after it, so a TokenStore must not cache
    // tokens.
    EXPECT_EQ(writer.load_access_token().value(), "acc-2");
    EXPECT_EQ(writer.load_refresh_token().value(), "ref-1");
}

TEST_F(TokenStoreTest, MissingCredentialIsNoTokenAndAReadFailureIsAccess) {
    TokenStore tokens(secrets);
    // The outer result says whether the store could be read, the inner optional whether a token
    // exists. A missing credential is therefore a success holding nullopt.
    EXPECT_EQ(tokens.load_access_token().value(), std::nullopt);
    EXPECT_EQ(tokens.load_refresh_token().value(), std::nullopt);

    secrets->fail(Op::Get, "dbus gone");
    auto loaded = tokens.load_access_token();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().to_string(), "Failed to access keyring: dbus gone");
}

TEST_F(TokenStoreTest, WriteFailuresAreStoreErrorsThatNeverCarryTheToken) {
    TokenStore tokens(secrets);
    ASSERT_TRUE(tokens.store_access_token("old"));

    const std::string too_long(1281, 'k');
    auto refused = tokens.store_access_token(too_long);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), KeyringError::Kind::Store);
    EXPECT_EQ(refused.error().to_string().find("kkkk"), std::string::npos);
    EXPECT_EQ(stored("access_token"), "old");
    EXPECT_TRUE(tokens.store_access_token(std::string(1280, 'k')));

    secrets->fail(Op::Set, "locked");
    auto failed = tokens.store_refresh_token("r");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "Failed to store in keyring: locked");
}

TEST_F(TokenStoreTest, ClearTokensDeletesBothAndIsSilentAboutEveryFailure) {
    TokenStore tokens(secrets);
    ASSERT_TRUE(tokens.store_access_token("a"));
    ASSERT_TRUE(tokens.store_refresh_token("r"));
    tokens.clear_tokens();
    EXPECT_EQ(secrets->size(), 0u);

    tokens.clear_tokens();  // both already missing
    ASSERT_TRUE(tokens.store_access_token("a"));
    // A refused removal leaves the token in place and no trace in the log.
    secrets->fail(Op::Remove, "refused");
    tokens.clear_tokens();
    EXPECT_EQ(stored("access_token"), "a");
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(TokenStoreTest, EntriesThatCannotBeCreatedStayAbsent) {
    secrets->fail(Op::OpenEntry, "bad target");
    TokenStore tokens(secrets);
    // Entries are opened once, in the constructor. Lifting the fault and planting a credential
    // before the first call shows that they are not opened again later: "present" is in the store,
    // yet the load finds no token.
    secrets->fail(Op::OpenEntry, std::nullopt);
    ASSERT_TRUE(secrets->set(kApplicationId, kAccessTokenUser, "present"));

    EXPECT_TRUE(logs.contains(err, "Failed to create keyring entry for access_token: bad target"));
    EXPECT_TRUE(logs.contains(err, "Failed to create keyring entry for refresh_token: bad target"));
    EXPECT_EQ(tokens.load_access_token().value(), std::nullopt);
    auto refused = tokens.store_refresh_token("r");
    ASSERT_FALSE(refused);
    // Loading without an entry just finds no token, but a write has to fail. Its text is fixed;
    // the cause, "bad target", appears only in the lines logged at construction.
    EXPECT_EQ(refused.error().to_string(), "Failed to access keyring: Keyring unavailable");
    tokens.clear_tokens();
    EXPECT_EQ(stored("access_token"), "present");

    TokenStore without_store(nullptr);
    EXPECT_EQ(without_store.load_refresh_token().value(), std::nullopt);
    EXPECT_FALSE(without_store.store_access_token("a"));
}

class SessionTokensTest : public TokenStoreTest {
  protected:
    // Built after the base members, so secrets already exists, and the test and the session share
    // one store.
    SessionTokens session{TokenStore(secrets)};
};

TEST_F(SessionTokensTest, ReloadCopiesTheStoredAccessTokenIntoMemory) {
    EXPECT_FALSE(session.reload_token_from_keyring());
    EXPECT_TRUE(logs.contains(warn, "No access token found in keyring"));

    secrets->fail(Op::Get, "no bus");
    EXPECT_FALSE(session.reload_token_from_keyring());
    EXPECT_TRUE(
        logs.contains(warn, "Failed to load token from keyring: Failed to access keyring: no bus"));
    secrets->fail(Op::Get, std::nullopt);

    // Written straight to the store, behind the session's back, so only the reload can bring it
    // into memory.
    ASSERT_TRUE(secrets->set(kApplicationId, kAccessTokenUser, "tok-7f3a"));
    EXPECT_TRUE(session.reload_token_from_keyring());
    EXPECT_EQ(session.get_access_token(), "tok-7f3a");
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.target, "quorvy_desktop_lib::services::api_client");
        EXPECT_EQ(line.text.find("tok-7f3a"), std::string::npos);
    }
}

TEST_F(SessionTokensTest, SetRefreshTokenWritesTheStoreButNoneClearsOnlyMemory) {
    session.set_refresh_token("ref");
    EXPECT_EQ(session.get_refresh_token(), "ref");
    EXPECT_EQ(stored("refresh_token"), "ref");

    // Only memory is emptied, so the stored token can come back through find_refresh_token, which
    // falls back to the store.
    session.set_refresh_token(std::nullopt);
    EXPECT_EQ(session.get_refresh_token(), std::nullopt);
    EXPECT_EQ(stored("refresh_token"), "ref");

    // The write fails but memory takes the new token all the same: the session holds "ref-2" while
    // the store keeps "ref".
    secrets->fail(Op::Set, "locked");
    session.set_refresh_token("ref-2");
    EXPECT_EQ(session.get_refresh_token(), "ref-2");
    EXPECT_EQ(stored("refresh_token"), "ref");
}

TEST_F(SessionTokensTest, RefreshTokenComesFromMemoryElseFromTheStoreAndIsKept) {
    EXPECT_EQ(session.find_refresh_token(), std::nullopt);

    ASSERT_TRUE(secrets->set(kApplicationId, kRefreshTokenUser, "stored"));
    EXPECT_EQ(session.find_refresh_token(), "stored");
    ASSERT_TRUE(secrets->remove(kApplicationId, kRefreshTokenUser));
    EXPECT_EQ(session.find_refresh_token(), "stored");  // kept in memory
    EXPECT_EQ(session.get_refresh_token(), "stored");

    // A second session is needed because the first has the token in memory. The credential is put
    // back so that nullopt can come only from the read fault.
    SessionTokens other{TokenStore(secrets)};
    ASSERT_TRUE(secrets->set(kApplicationId, kRefreshTokenUser, "stored"));
    secrets->fail(Op::Get, "no bus");
    EXPECT_EQ(other.find_refresh_token(), std::nullopt);
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(SessionTokensTest, EachNoticeFiresOncePerSignIn) {
    std::vector<std::string> events;
    SessionEventEmitter emit = [&](std::string_view name) { events.emplace_back(name); };

    session.notify_session_expired(emit);
    session.notify_session_expired(emit);
    session.notify_auth_revoked(emit);  // independent of the expired notice
    EXPECT_EQ(events, (std::vector<std::string>{"session_expired", "auth_revoked"}));
    EXPECT_TRUE(logs.contains(warn, "Session expired — emitting session_expired event"));
    EXPECT_TRUE(logs.contains(warn, "Auth revoked — emitting auth_revoked event"));

    // The reset rearms both flags: two events before it and two after make four.
    session.reset_notices();
    session.notify_session_expired(emit);
    session.notify_auth_revoked(emit);
    EXPECT_EQ(events.size(), 4u);
}

TEST_F(SessionTokensTest, ANoticeWithoutAHandleStillUsesUpTheFlag) {
    std::vector<std::string> events;
    SessionEventEmitter emit = [&](std::string_view name) { events.emplace_back(name); };

    // An empty emitter stands for a missing handle. The flag is spent all the same, so the calls
    // with a real emitter below stay silent.
    session.notify_auth_revoked({});
    session.notify_session_expired({});
    EXPECT_TRUE(logs.contains(warn, "Auth revoked but no AppHandle available to notify frontend"));
    EXPECT_TRUE(
        logs.contains(warn, "Session expired but no AppHandle available to notify frontend"));

    session.notify_auth_revoked(emit);
    session.notify_session_expired(emit);
    EXPECT_TRUE(events.empty());
}

TEST_F(SessionTokensTest, ConcurrentNoticesEmitOnce) {
    std::atomic<int> emitted{0};
    SessionEventEmitter emit = [&](std::string_view) { ++emitted; };
    {
        // The inner block ends the lives of the jthreads, whose destructors join, so the count is
        // read only after all eight calls are done.
        std::vector<std::jthread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&] { session.notify_session_expired(emit); });
        }
    }
    EXPECT_EQ(emitted.load(), 1);
}

}  // namespace
}  // namespace quorvy
