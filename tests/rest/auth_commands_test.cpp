// The sign-in commands: start_auth, check_pending_auth, exchange_code, get_auth_state and
// refresh_token, on an application state with a recording sync control.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "keyring/log_capture.h"
#include "lib/deep_link.h"
#include "rest/signin_support.h"
#include "services/api_writers.h"
#include "services/auth_service.h"
#include "services/pkce.h"
#include "sync/tree/local_wipe.h"

namespace quorvy::rest_test {
namespace {

using commands::ResultJson;
using nlohmann::json;

// Runs the sign-in commands, mostly by name through run, and checks every place a sign-in leaves a
// trace: the JSON answer, the secret store, the API client's token, the user_info setting, the
// tray menus, the emitted events and the recorded sync calls. A sign-in starts from a verifier,
// whose challenge goes to the browser step; the code that comes back is then traded together with
// that verifier. Tests that need exact service answers point the state at a ScriptedService with
// make_state before they seed or run anything. Menu counts include the one menu made when the tray
// is created.
const std::vector<TrayMenuItem> kSignedIn = tray::build_tray_menu(true);
const std::vector<TrayMenuItem> kSignedOut = tray::build_tray_menu(false);

// Writes the bytes as given, so a test can leave contents that write_pending_auth would not
// produce. Binary mode keeps line ends unchanged, and the temporary stream closes at the end of
// the statement, so the file is complete before a command reads it.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(StartAuth, AnswersAFreshChallengeEachTime) {
    commands::CommandRegistry registry;
    commands::register_auth_commands(registry);
    const auto* command = registry.find("start_auth");
    ASSERT_NE(command, nullptr);
    // The body below gets a null state, which is allowed because the command declares that it
    // needs none.
    EXPECT_EQ(command->state, commands::StateUse::not_needed);
    auto call = [&] {
        auto args = commands::CommandArgs::read("start_auth", command->args, json::object());
        return command->body(commands::CommandContext("start_auth", *args, nullptr)).value();
    };
    const ResultJson first = call();
    const ResultJson second = call();
    std::vector<std::string> keys;
    for (const auto& [key, value] : first.items()) keys.push_back(key);
    // The verifier stands before the challenge, which is not alphabetical order: the answer has to
    // keep the order in which its keys were inserted.
    EXPECT_EQ(keys, (std::vector<std::string>{"code_verifier", "code_challenge", "state"}));
    // Accepts the base64url alphabet without padding, so the values can go into an address
    // unescaped. The parameter is unsigned char because std::isalnum is undefined for negative
    // values.
    const auto url_safe = [](const std::string& text) {
        return std::all_of(text.begin(), text.end(),
                           [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
    };
    for (const auto& answer : {first, second}) {
        const auto verifier = answer["code_verifier"].get<std::string>();
        // 43 characters is the shortest verifier that PKCE permits.
        EXPECT_EQ(verifier.size(), 43u);
        // A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits a character that is 42.67, so 43
        // characters without padding.
        EXPECT_EQ(answer["code_challenge"].get<std::string>().size(), 43u);
        EXPECT_EQ(answer["state"].get<std::string>().size(), 22u);
        // The challenge must be derived from the verifier of the same answer, or the later
        // exchange could not prove that both belong together.
        EXPECT_EQ(answer["code_challenge"], code_challenge_s256(verifier));
        for (const auto& [key, value] : answer.items()) {
            EXPECT_TRUE(url_safe(value.get<std::string>())) << key;
        }
    }
    // The challenge needs no check of its own here, since it follows from the verifier.
    EXPECT_NE(first["code_verifier"], second["code_verifier"]);
    EXPECT_NE(first["state"], second["state"]);
}

using CheckPendingAuth = SignInTest;

// The two copies carry different codes, so the answer tells which one was read. One poll has to
// use up both of them.
TEST_F(CheckPendingAuth, MemoryFirstThenTheFile) {
    const auto file = commands::pending_auth_file(*state);
    ASSERT_TRUE(write_pending_auth(file, {"file-code", "file-state"}));
    state->pending_auth->store({"memory-code", "memory-state"}, false);

    auto from_memory = run("check_pending_auth");
    ASSERT_TRUE(from_memory);
    EXPECT_EQ(from_memory->dump(), R"({"code":"memory-code","state":"memory-state"})");
    // The file's result is the same sign-in (or an older one): it must not be offered again.
    EXPECT_FALSE(std::filesystem::exists(file));
    // Null covers both sources: the memory copy was taken by the first poll, and the file went
    // with it.
    EXPECT_EQ(run("check_pending_auth").value(), ResultJson(nullptr));

    // Memory is empty by now, so this file is the one source left and its code must come back.
    ASSERT_TRUE(write_pending_auth(file, {"file-code", "file-state"}));
    auto from_file = run("check_pending_auth");
    ASSERT_TRUE(from_file);
    EXPECT_EQ(from_file->dump(), R"({"code":"file-code","state":"file-state"})");
    EXPECT_FALSE(std::filesystem::exists(file));
}

// Walks through files that give no sign-in. Whatever the reason, the poll answers null instead of
// an error, removes the entry and logs one line.
TEST_F(CheckPendingAuth, UnusableFilesAreRemovedOnce) {
    const auto file = commands::pending_auth_file(*state);
    const auto target = dir.path() / "target";
    struct Case {
        const char* name;
        std::function<void()> make;
        spdlog::level::level_enum level;
        const char* log;  // the line's beginning
    };
    // Returns a maker that runs later, in the loop. The text is captured by copy because the
    // parameter is gone by then, while the path outlives the table and can be held by reference.
    const auto bytes = [&](std::string text) { return [&, text] { write_file(file, text); }; };
    // The level separates two kinds of failure: contents that were read but do not parse as a
    // sign-in log an error, while entries refused as unreadable log a warning. The bare text is
    // valid JSON but not an object, and it must not be quoted in the message.
    const Case cases[] = {
        {"empty", bytes(""), spdlog::level::err, "Failed to parse pending_auth file: "},
        {"truncated", bytes(R"({"code":"abc","sta)"), spdlog::level::err,
         "Failed to parse pending_auth file: "},
        {"missing state", bytes(R"({"code":"abc"})"), spdlog::level::err,
         "Failed to parse pending_auth file: "},
        {"bare code text", bytes(R"("the-secret-code")"), spdlog::level::err,
         "Failed to parse pending_auth file: "},
        {"not UTF-8", bytes("{\"code\":\"\xff\",\"state\":\"s\"}"), spdlog::level::warn,
         "Removed an unreadable pending_auth file: stream did not contain valid UTF-8"},
        {"too large", bytes(std::string(kMaxPendingAuthFileBytes + 1, ' ')), spdlog::level::warn,
         "Removed an unreadable pending_auth file: it is larger than"},
        {"a folder", [&] { std::filesystem::create_directory(file); }, spdlog::level::warn,
         "Removed an unreadable pending_auth file: it is not a regular file"},
        {"a symbolic link",
         [&] {
             // The target holds a complete sign-in, so following the link would answer with its
             // code instead of null.
             write_file(target, R"({"code":"the-secret-code","state":"s"})");
             std::filesystem::create_symlink(target, file);
         },
         spdlog::level::warn, "Removed an unreadable pending_auth file: it is a symbolic link"},
    };
    // Each case uses the same path, so the next maker depends on the previous entry being gone,
    // above all the folder and the link.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        testing::LogCapture logs;
        EXPECT_EQ(run("check_pending_auth").value(), ResultJson(nullptr));
        // symlink_status looks at the entry itself. A plain exists would follow a link, and would
        // call a leftover link absent if its target had been removed instead.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file)));
        const auto lines = logs.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, c.level);
        // rfind with position 0 matches at the start only, so this tests a prefix and leaves the
        // parser's own wording open.
        EXPECT_EQ(lines[0].text.rfind(c.log, 0), 0u) << lines[0].text;
        // Two of the cases contain this text, the bare string and the link's target. A sign-in
        // code must not reach the log even when its file is refused.
        EXPECT_EQ(lines[0].text.find("the-secret-code"), std::string::npos) << lines[0].text;
        // Gone: the next poll answers null without a word.
        testing::LogCapture again;
        EXPECT_EQ(run("check_pending_auth").value(), ResultJson(nullptr));
        EXPECT_TRUE(again.lines().empty());
    }
    EXPECT_TRUE(std::filesystem::exists(target));  // a link's target is left alone

    // Trailing white space and unknown keys are fine.
    write_file(file, "{\"state\":\"s\",\"extra\":1,\"code\":\"c\"}\n \t");
    // The answer has a fixed shape: code comes first although the file has state first, and the
    // unknown key is dropped.
    EXPECT_EQ(run("check_pending_auth").value().dump(), R"({"code":"c","state":"s"})");
}

using ExchangeCode = SignInTest;

// Follows one sign-in from the browser's link to the running sync, then shows that the same code
// does not work twice.
TEST_F(ExchangeCode, SignsInAndBringsUpTheMachineryInOrder) {
    const std::string verifier = make_code_verifier();
    // The service ties the code to this challenge, so the exchange below succeeds only with the
    // verifier it was made from.
    const auto link = browser_sign_in(code_challenge_s256(verifier), "state-1");
    auto callback = parse_auth_callback(link);
    ASSERT_TRUE(callback) << link;
    // Once-flags from an earlier sign-in must not silence the next loss of the session.
    state->api_client->notify_session_expired();

    // The state is the caller's check: a different one here does not matter.
    auto result = run("exchange_code", {{"request",
                                         {{"code", callback->code},
                                          {"code_verifier", verifier},
                                          {"state", "not-the-same-state"}}}});
    ASSERT_TRUE(result) << result.error();
    const AuthUserInfo user{"user-alice", "alice@example.test", "Alice Archer", "acct-demo",
                            "Harbour & Finch Accountants"};
    // The answers are compared as text, so the keys must be added here in the order in which the
    // command writes them.
    ResultJson expected = ResultJson::object();
    expected["success"] = true;
    expected["user"] = auth_user_info_json(user);
    expected["error"] = nullptr;
    EXPECT_EQ(result->dump(), expected.dump());

    // The scheduler is asked first and started because it was not running; the initial sync is
    // handed over last, when the folders and the file watcher are in place.
    EXPECT_EQ(sync->calls(), (std::vector<std::string>{"is_scheduler_running", "start_scheduler",
                                                       "ensure_drive_structure /drive",
                                                       "start_file_watcher", "spawn"}));
    // The recorded job has not run yet. Running it by hand shows that the initial sync is a
    // manual_sync and that the command did not wait for it.
    ASSERT_EQ(spawned.size(), 1u);
    spawned[0]();
    EXPECT_EQ(sync->calls().back(), "manual_sync");
    EXPECT_EQ(last_menu(), kSignedIn);

    const auto access = store->peek(kApplicationId, kAccessTokenUser);
    const auto refresh = store->peek(kApplicationId, kRefreshTokenUser);
    ASSERT_TRUE(access && refresh);
    // The store and the client must hold the same token: the client uses it now, and the store
    // keeps it for a later get_auth_state.
    EXPECT_EQ(state->api_client->get_access_token(), access);
    auto stored_user = state->db->get_setting("user_info");
    // There are two layers to check: whether the setting could be read, and whether it has a
    // value.
    ASSERT_TRUE(stored_user && *stored_user);
    EXPECT_EQ(**stored_user, write_auth_user_info(user));

    state->api_client->notify_session_expired();
    // One event came from the notice before the sign-in and one from the notice just now. Had the
    // exchange left the flag spent, the count would have stayed at 1.
    EXPECT_EQ(desktop.events_.events().size(), 2u);

    // The code was good for one exchange.
    auto reused =
        run("exchange_code",
            {{"request", {{"code", callback->code}, {"code_verifier", verifier}, {"state", "s"}}}});
    // A refused code is not a command error: the call returns a value, and that value says success
    // false.
    ASSERT_TRUE(reused);
    EXPECT_FALSE((*reused)["success"].get<bool>());
}

TEST_F(ExchangeCode, UsesUpTheKeptResultOfItsCodeWhateverTheOutcome) {
    const auto file = commands::pending_auth_file(*state);
    const std::string verifier = make_code_verifier();
    auto good = parse_auth_callback(browser_sign_in(code_challenge_s256(verifier), "s"));
    ASSERT_TRUE(good);
    const PendingAuthCallback bad{"not-a-code", "s"};
    // The first round uses a code the service issued, the second one it never issued. Both must
    // leave nothing to poll, or the page would be offered a code that has already been tried.
    for (const auto& [callback, succeeds] : {std::pair{*good, true}, std::pair{bad, false}}) {
        // As a second start leaves it: in memory and in the file.
        ASSERT_TRUE(state->pending_auth->store(callback, true).written);
        auto result = run(
            "exchange_code",
            {{"request",
              {{"code", callback.code}, {"code_verifier", verifier}, {"state", callback.state}}}});
        ASSERT_TRUE(result);
        EXPECT_EQ((*result)["success"].get<bool>(), succeeds);
        EXPECT_FALSE(std::filesystem::exists(file));
        // The file was checked just above, so null here shows that the copy in memory is gone as
        // well.
        EXPECT_EQ(run("check_pending_auth").value(), ResultJson(nullptr));
    }
}

TEST_F(ExchangeCode, EmptyTokensAreAnInvalidAnswer) {
    ScriptedService scripted;
    make_state(scripted.base_url());
    // The tail shared by both answers. It closes the data object and the outer one, so each token
    // fragment has to end with a comma.
    const std::string rest = R"("user":{"_id":"u","email":"e"},"account":{"_id":"a","name":"N"}}})";
    // One token is empty in each round, so neither may pass on the strength of the other.
    for (const auto& tokens :
         {R"("accessToken":"","refreshToken":"r",)", R"("accessToken":"a","refreshToken":"",)"}) {
        SCOPED_TRACE(tokens);
        scripted.on("POST", "/v2/desktop/auth/token",
                    Answer{200, std::string(R"({"status":"success","data":{)") + tokens + rest});
        auto result = run("exchange_code",
                          {{"request", {{"code", "c"}, {"code_verifier", "v"}, {"state", "s"}}}});
        ASSERT_TRUE(result);
        EXPECT_FALSE((*result)["success"].get<bool>());
        // The service said success, so the failure is reported as an answer that could not be
        // used, with the network prefix, and not as a refused sign-in.
        EXPECT_EQ((*result)["error"].get<std::string>().rfind("Network error: ", 0), 0u)
            << (*result)["error"];
        // Not even the token that was filled in may be stored; otherwise get_auth_state would
        // report a session.
        EXPECT_EQ(store->size(), 0u);
        EXPECT_EQ(run("get_auth_state").value().dump(),
                  R"({"is_authenticated":false,"user":null})");
    }
}

// Calls the command function directly in order to pass its own spawn hook, which looks at the
// state at the very moment the initial sync is handed over.
TEST_F(ExchangeCode, TrayAndUserComeAfterTheInitialSyncIsSpawned) {
    const std::string verifier = make_code_verifier();
    auto callback = parse_auth_callback(browser_sign_in(code_challenge_s256(verifier), "s"));
    ASSERT_TRUE(callback);
    std::size_t menus_at_spawn = 0;
    // Starts as true, and the menu count as 0, so that a hook that is never called fails the
    // checks below.
    bool user_at_spawn = true;
    commands::AuthCommandHooks hooks;
    hooks.spawn = [&](std::function<void()>) {
        menus_at_spawn = desktop.tray_.menus().size();
        auto stored = state->db->get_setting("user_info");
        user_at_spawn = stored && *stored;
    };
    auto result = commands::exchange_code(*state, {callback->code, verifier, "s"}, hooks);
    EXPECT_TRUE(result["success"].get<bool>());
    EXPECT_EQ(menus_at_spawn, 1u);  // only the menu of the tray's creation
    EXPECT_FALSE(user_at_spawn);
    // The second menu was added after the spawn, when the hook had already counted one.
    EXPECT_EQ(desktop.tray_.menus().size(), 2u);
}

// One row of the failure table. An empty error means that the exact message is not compared; an
// empty log means that the log shows the same text as the answer.
struct FailedExchange {
    const char* name;
    rest_test::Answer answer;
    std::string error;
    std::string log;  // the error as the log shows it, when it differs
};

// Records the folder the wipe reads once it runs; `before_read` stands for a drive move that
// the wipe waited for.
class RecordingWipe final : public LocalWipe {
  public:
    // Asks for the folder only after before_read has run. A reader that had fixed its path earlier
    // would hand over the old folder, and the test would see it.
    void wipe_local_data(const DriveFolderReader& folder) override {
        if (before_read) before_read();
        wiped.push_back(folder());
    }
    std::function<void()> before_read;
    // Holds one entry for each wipe, so its size also tells how often the wipe ran.
    std::vector<std::filesystem::path> wiped;
};

// The data of another user or account never mixes with the new session's: it is wiped before
// the new tokens are stored, in the folder where a drive move the wipe waited for put the drive.
// The same user signing in again keeps the drive.
TEST_F(ExchangeCode, AnotherUserOrAccountWipesTheLocalDataFirst) {
    auto wipe = std::make_shared<RecordingWipe>();
    // Changes the drive folder while the wipe is under way. The ASSERT returns from this lambda
    // only, not from the test.
    wipe->before_read = [this] {
        ASSERT_TRUE(state->db->set_setting("drive_folder_path", "/moved"));
    };
    state->local_wipe = wipe;
    // The stored account name differs from the one the service gives for this account, so a
    // changed name alone must not cause a wipe.
    const AuthUserInfo alice{"user-alice", "alice@example.test", "Alice Archer", "acct-demo",
                             "Demo"};
    // Bob shares Alice's account and differs in the id alone, which has to be enough for a wipe.
    AuthUserInfo bob = alice;
    bob.id = "user-bob";
    // Alice signs in both times. With her own record stored there are 0 wipes; with Bob's there is
    // 1.
    for (const auto& [stored, wiped] :
         {std::pair{write_auth_user_info(alice), 0u}, std::pair{write_auth_user_info(bob), 1u}}) {
        // The recorder outlives the round, so its list is emptied before the wipes of this one are
        // counted.
        wipe->wiped.clear();
        ASSERT_TRUE(state->db->set_setting("user_info", stored));
        const std::string verifier = make_code_verifier();
        auto callback = parse_auth_callback(browser_sign_in(code_challenge_s256(verifier), "s"));
        ASSERT_TRUE(callback);
        auto result = commands::exchange_code(*state, {callback->code, verifier, "s"}, {});
        EXPECT_TRUE(result["success"].get<bool>());
        ASSERT_EQ(wipe->wiped.size(), wiped) << stored;
        if (wiped != 0) {
            EXPECT_EQ(wipe->wiped[0], std::filesystem::path("/moved"));
        }
    }
}

TEST_F(ExchangeCode, FailedExchangeChangesNothing) {
    const std::string user = R"({"_id":"u1","email":"e@x.test"})";
    const std::string account = R"({"_id":"a1","name":"Acme"})";
    // The 400 row shows the two texts apart: its body "bad code c-123" has 14 characters, which
    // the page gets in full and the log replaces by their number. The rows without user or account
    // do carry new tokens, so they show that an incomplete answer stores none.
    const FailedExchange cases[] = {
        {"401", {401, R"({"status":"error"})"}, "Network error: Authentication required", ""},
        {"400",
         {400, "bad code c-123"},
         "Network error: Rejected (400): bad code c-123",
         "Network error: Rejected (400): [14 bytes withheld]"},
        {"not success",
         {200, R"({"status":"error","message":"Code expired"})"},
         "Authentication failed: Code expired",
         ""},
        {"not success without message",
         {200, R"({"status":"fail"})"},
         "Authentication failed: Token exchange failed",
         ""},
        {"no data",
         {200, R"({"status":"success"})"},
         "Authentication failed: No data in response",
         ""},
        {"no account",
         {200,
          R"({"status":"success","data":{"accessToken":"new-a","refreshToken":"new-r","user":)" +
              user + "}}"},
         "Authentication failed: Missing user or account data",
         ""},
        {"no user",
         {200,
          R"({"status":"success","data":{"accessToken":"new-a","refreshToken":"new-r","account":)" +
              account + "}}"},
         "Authentication failed: Missing user or account data",
         ""},
        {"unreadable", {200, "{"}, "", ""},
    };
    ScriptedService scripted;
    make_state(scripted.base_url());
    // The old tokens go into the store and not into the client, so the checks below can tell a
    // store left alone from a client that picked up a token.
    ASSERT_TRUE(store->set(kApplicationId, kAccessTokenUser, "old-a"));
    ASSERT_TRUE(store->set(kApplicationId, kRefreshTokenUser, "old-r"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted.on("POST", "/v2/desktop/auth/token", c.answer);
        testing::LogCapture logs;
        auto result =
            run("exchange_code",
                {{"request", {{"code", "c-123"}, {"code_verifier", "v"}, {"state", "s"}}}});
        ASSERT_TRUE(result);
        EXPECT_FALSE((*result)["success"].get<bool>());
        EXPECT_TRUE((*result)["user"].is_null());
        const auto error = (*result)["error"].get<std::string>();
        if (!c.error.empty()) {
            EXPECT_EQ(error, c.error);
        }
        // When the row gives no log text, the line must repeat the message that the page received,
        // whatever it is.
        EXPECT_TRUE(logs.contains(spdlog::level::err,
                                  "Code exchange failed: " + (c.log.empty() ? error : c.log)));
        for (const auto& line : logs.lines()) {
            // The code must be absent from all lines, including those of the 400 row, whose body
            // echoes it.
            EXPECT_EQ(line.text.find("c-123"), std::string::npos) << line.text;
        }
        EXPECT_EQ(store->peek(kApplicationId, kAccessTokenUser), "old-a");
        EXPECT_EQ(store->peek(kApplicationId, kRefreshTokenUser), "old-r");
        // The client had no token before the exchange and must not gain one, neither a new one nor
        // the old one from the store.
        EXPECT_EQ(state->api_client->get_access_token(), std::nullopt);
        EXPECT_TRUE(sync->calls().empty());
        EXPECT_EQ(desktop.tray_.menus().size(), 1u);
        EXPECT_FALSE(*state->db->get_setting("user_info"));
        // A 401 here means that the code was refused, not that a session ended, so no event may
        // announce an expired session.
        EXPECT_TRUE(desktop.events_.events().empty());
    }
    // A 400 body is shown to the page but not written to the log.
    for (const auto& r : scripted.received()) {
        // The exchange goes out without a token although an old one is stored.
        EXPECT_EQ(r.header("authorization"), std::nullopt);
        // The state is not part of the body; it stays between the page and the application.
        EXPECT_EQ(r.body, R"({"code":"c-123","codeVerifier":"v"})");
    }
}

TEST_F(ExchangeCode, UserWithoutNameAndStoreThatRefusesTokens) {
    ScriptedService scripted;
    make_state(scripted.base_url());
    // The answer has a null message, no user name and an unknown field; none of these may fail the
    // exchange.
    scripted.on("POST", "/v2/desktop/auth/token",
                Answer{200, R"({"status":"success","message":null,"data":{"accessToken":"a",)"
                            R"("refreshToken":"r","user":{"_id":"u","email":"e"},)"
                            R"("account":{"_id":"acc","name":"N"},"more":1}})"});
    // Makes writes to the store fail from here on, as a locked keyring would.
    store->fail(MemorySecretStore::Operation::Set, "locked");
    testing::LogCapture logs;
    auto result = run("exchange_code",
                      {{"request", {{"code", "c"}, {"code_verifier", "v"}, {"state", "s"}}}});
    ASSERT_TRUE(result);
    // A missing name becomes an empty string, not null, so the page can rely on the field being
    // text.
    EXPECT_EQ(result->dump(),
              R"({"success":true,"user":{"id":"u","email":"e","name":"","account_id":"acc",)"
              R"("account_name":"N"},"error":null})");
    EXPECT_TRUE(logs.contains(spdlog::level::warn,
                              "Failed to store access token in keyring: Failed to store in "
                              "keyring: locked"));
    EXPECT_TRUE(logs.contains(spdlog::level::warn,
                              "Failed to store refresh token in keyring: Failed to store in "
                              "keyring: locked"));
    // The sign-in still counts: with the keyring refusing both tokens, the client keeps the access
    // token in memory.
    EXPECT_EQ(state->api_client->get_access_token(), "a");
}

// A missing field is a command error, unlike a refused code, which is a value with success false.
// The empty request list shows that nothing was sent.
TEST_F(ExchangeCode, BadRequestArgumentIsRefusedBeforeTheBody) {
    auto result = run("exchange_code", {{"request", {{"code", "c"}, {"state", "s"}}}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "invalid args `request` for command `exchange_code`: missing field `code_verifier`");
    EXPECT_TRUE(service->requests().empty());
}

using GetAuthState = SignInTest;

TEST_F(GetAuthState, SignedOutStartsNothing) {
    auto result = run("get_auth_state");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->dump(), R"({"is_authenticated":false,"user":null})");
    EXPECT_TRUE(sync->calls().empty());
    EXPECT_EQ(last_menu(), kSignedOut);
    // The first menu is from the tray's creation and the second from this call: the tray is
    // refreshed even when there is no session.
    EXPECT_EQ(desktop.tray_.menus().size(), 2u);
}

TEST_F(GetAuthState, StoredSessionBringsTheMachineryUpOnce) {
    ASSERT_TRUE(store->set(kApplicationId, kAccessTokenUser, "stored-a"));
    // The quotes and the line break in the name have to survive being written to the setting and
    // read back.
    const AuthUserInfo user{"u", "e@x", "Name \"Q\"\n", "acc", "Acc"};
    ASSERT_TRUE(state->db->set_setting("user_info", write_auth_user_info(user)));
    auto first = run("get_auth_state");
    auto second = run("get_auth_state");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    EXPECT_EQ((*first)["is_authenticated"], true);
    EXPECT_EQ((*first)["user"]["name"], "Name \"Q\"\n");
    EXPECT_EQ(state->api_client->get_access_token(), "stored-a");
    // The second call repeats the folder check and the watcher start but not start_scheduler,
    // because the scheduler reports that it is running. The folders come first here, whereas
    // exchange_code asks about the scheduler first.
    EXPECT_EQ(sync->calls(),
              (std::vector<std::string>{"ensure_drive_structure /drive", "is_scheduler_running",
                                        "start_scheduler", "start_file_watcher",
                                        "ensure_drive_structure /drive", "is_scheduler_running",
                                        "start_file_watcher"}));
    EXPECT_EQ(last_menu(), kSignedIn);

    // An unreadable user_info leaves the user out, not the session; a failing structure too.
    ASSERT_TRUE(state->db->set_setting("user_info", R"({"id":"u"})"));
    // Both faults are set for the same call: the incomplete record costs the user field, the
    // failing folders cost a warning, and is_authenticated stays true.
    sync->structure_result = make_unexpected(std::string("Permission denied"));
    testing::LogCapture logs;
    EXPECT_EQ(run("get_auth_state").value().dump(), R"({"is_authenticated":true,"user":null})");
    EXPECT_TRUE(
        logs.contains(spdlog::level::warn, "Failed to ensure drive structure: Permission denied"));
}

using RefreshTokenCommand = SignInTest;

TEST_F(RefreshTokenCommand, TradesTheStoredRefreshToken) {
    // With no refresh token stored the answer is false, not an error, and the service is not
    // contacted.
    EXPECT_EQ(run("refresh_token").value(), ResultJson(false));
    EXPECT_TRUE(service->requests().empty());

    auto tokens = service->sign_in_directly("user-alice");
    ASSERT_TRUE(tokens);
    ASSERT_TRUE(store->set(kApplicationId, kRefreshTokenUser, tokens->refresh_token));
    // Spends the one notice of an expired session, so that the later call can show whether
    // refreshing brings it back.
    state->api_client->notify_session_expired();
    EXPECT_EQ(run("refresh_token").value(), ResultJson(true));
    const auto access = state->api_client->get_access_token();
    ASSERT_TRUE(access);
    EXPECT_EQ(store->peek(kApplicationId, kAccessTokenUser), access);
    // Only the access token is replaced; the refresh token stays as it was and can be used again.
    EXPECT_EQ(store->peek(kApplicationId, kRefreshTokenUser), tokens->refresh_token);
    EXPECT_EQ(service->requests().back().header("authorization"), std::nullopt);
    // Flags untouched: the expired notice stays spent.
    state->api_client->notify_session_expired();
    // Still 1, where the same steps around exchange_code give 2: a refresh does not count as a new
    // sign-in.
    EXPECT_EQ(desktop.events_.events().size(), 1u);

    service->revoke_sessions();
    auto revoked = run("refresh_token");
    // A refresh token that the service refuses is an error, so the caller can tell it from having
    // none, which is false.
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error().rfind("Network error: Authentication required", 0), 0u)
        << revoked.error();

    // A store that cannot be read must not look like an empty one, which would answer false.
    store->fail(MemorySecretStore::Operation::Get, "bus down");
    auto unreadable = run("refresh_token");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "Storage error: Failed to access keyring: bus down");
}

using SignOutRemote = SignInTest;

TEST_F(SignOutRemote, TellsTheServiceWithTheStoredTokenThenForgetsIt) {
    auto tokens = service->sign_in_directly("user-alice");
    ASSERT_TRUE(tokens);
    ASSERT_TRUE(store->set(kApplicationId, kAccessTokenUser, tokens->access_token));
    ASSERT_TRUE(store->set(kApplicationId, kRefreshTokenUser, tokens->refresh_token));
    // The test puts the tokens into the store and nowhere else, so the bearer header checked below
    // shows that the sign-out reads them from there.
    AuthService(state->api_client->options()).sign_out_remote();
    const auto requests = service->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v2/desktop/auth/signout");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer " + tokens->access_token);
    EXPECT_EQ(store->size(), 0u);
    // The session is gone on the service too.
    ApiClient client(
        client_options(service->api_base_url(), std::make_shared<MemorySecretStore>()));
    // This client has an empty store of its own and gets the old token by hand, so the refusal
    // comes from the service and not from a token missing here.
    client.set_access_token(tokens->access_token);
    auto refused = client.api_get<StrictJson>("/desktop/locks");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ApiError::Kind::Unauthorized);

    // Signed out already: the call goes out without a token and nothing fails.
    AuthService(state->api_client->options()).sign_out_remote();
    EXPECT_EQ(service->requests().back().header("authorization"), std::nullopt);
}

}  // namespace
}  // namespace quorvy::rest_test
