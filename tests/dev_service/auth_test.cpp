// Browser sign-in with the proof key, token exchange, refresh, revocation and sign-out.
#include <regex>

#include "dev_service_harness.h"

namespace quorvy::dev_service::testing {
namespace {

// RFC 7636, appendix B.
constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// The S256 form of kVerifier: its SHA-256 digest in unpadded base64url. The two constants belong
// together; changing one alone makes every exchange that should succeed fail the proof check.
constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

// Splits browser sign-in into its two halves: sign_in posts the form and gets a code, exchange
// trades that code for tokens. Tests about later session life start from the harness's alice
// tokens instead and skip the form.
class AuthTest : public DevServiceTest {
  protected:
    // The three lifetimes lie far apart so that one clock step can outlast one and not the next:
    // 61 s kills a code, 601 s kills an access token but leaves the refresh token, 3601 s ends the
    // session.
    Options options() override {
        Options o;
        o.auth_code_ttl = std::chrono::seconds(60);
        o.access_token_ttl = std::chrono::seconds(600);
        o.refresh_token_ttl = std::chrono::seconds(3600);
        return o;
    }

    // Submits the sign-in form and answers the callback's code and state.
    std::pair<std::string, std::string> sign_in(const std::string& state) {
        httplib::Params form{{"email", "alice@example.test"},
                             {"password", "alice-dev-password"},
                             {"code_challenge", kChallenge},
                             {"state", state}};
        // httplib does not follow redirects unless told to, so the 302 and its Location arrive
        // here as they were sent.
        auto result = client->Post("/desktop-auth", form);
        EXPECT_TRUE(result);
        // EXPECT_TRUE lets the function run on, so this return keeps a failed request from being
        // dereferenced. The caller then gets two empty strings.
        if (!result) return {};
        EXPECT_EQ(result->status, 302);
        std::smatch match;
        // Must be a named variable: match keeps iterators into this string and is read after the
        // regex call.
        auto location = result->get_header_value("Location");
        // The code stops at the first "&", while the state takes all that remains.
        static const std::regex callback(R"(^quorvy://auth/callback\?code=([^&]+)&state=(.*)$)");
        EXPECT_TRUE(std::regex_match(location, match, callback)) << location;
        // The true flag also turns "+" into a space, so a state encoded either as "a+b" or as
        // "a%20b" comes back as "a b". If the pattern did not match, both groups are empty
        // strings.
        return {match[1].str(), httplib::detail::decode_url(match[2].str(), true)};
    }

    // Passes an empty token, so call sends the client secret but no Authorization header: at this
    // point the client has no token yet.
    Answer exchange(const std::string& code, const std::string& verifier) {
        return call("POST", "/desktop/auth/token", "",
                    {{"code", code}, {"codeVerifier", verifier}});
    }
};

TEST_F(AuthTest, SignInPageRedirectsWithAOneTimeCodeBoundToTheChallenge) {
    auto page =
        client->Get(std::string("/desktop-auth?code_challenge=") + kChallenge + "&state=s1");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("alice@example.test"), std::string::npos);
    EXPECT_NE(page->body.find("value=\"s1\""), std::string::npos);
    // Without a code_challenge there is nothing to bind a code to, so the page itself is refused.
    EXPECT_EQ(client->Get("/desktop-auth?state=s1")->status, 400);

    // A wrong password must not produce a redirect, since the Location header is what carries the
    // code.
    auto wrong = client->Post("/desktop-auth", httplib::Params{{"email", "alice@example.test"},
                                                               {"password", "nope"},
                                                               {"code_challenge", kChallenge},
                                                               {"state", "s1"}});
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
    EXPECT_FALSE(wrong->has_header("Location"));

    // The state comes back unchanged, even with characters that need encoding.
    auto [code, state] = sign_in("a b&c=d");
    EXPECT_EQ(state, "a b&c=d");

    auto ok = exchange(code, kVerifier);
    ASSERT_EQ(ok.status, 200) << ok.text;
    EXPECT_EQ(ok.body["status"], "success");
    // A reference into ok.body, valid only while ok lives. Being const, it cannot add missing
    // keys, so the fields read below have to be present.
    const auto& data = ok.body["data"];
    EXPECT_FALSE(data["accessToken"].get<std::string>().empty());
    EXPECT_FALSE(data["refreshToken"].get<std::string>().empty());
    // Compares whole objects, so an extra or missing field in the user or account fails as well as
    // a wrong value.
    EXPECT_EQ(
        data["user"],
        (json{{"_id", "user-alice"}, {"email", "alice@example.test"}, {"name", "Alice Archer"}}));
    EXPECT_EQ(data["account"],
              (json{{"_id", "acct-demo"}, {"name", "Harbour & Finch Accountants"}}));
    // Uses the new access token on a real endpoint, which shows that it is accepted and not merely
    // present.
    EXPECT_EQ(call("POST", "/desktop/sync/heartbeat", data["accessToken"].get<std::string>(),
                   json::object())
                  .status,
              200);

    // The code was spent by the first exchange. Its lifetime has not run out, as the clock was not
    // advanced, so this refusal comes from reuse alone.
    auto reused = exchange(code, kVerifier);
    EXPECT_EQ(reused.status, 400);
    EXPECT_EQ(reused.body["message"], "Invalid or expired authorization code");
}

TEST_F(AuthTest, TokenExchangeRefusesAWrongVerifierAnExpiredCodeAndAMissingSecret) {
    // A wrong verifier also uses the code up, so it cannot be retried with guesses.
    auto [code, state] = sign_in("s");
    // 43 characters is the shortest verifier RFC 7636 allows, so this one is well formed and fails
    // only because its hash differs from the challenge.
    auto mismatch = exchange(code, std::string(43, 'A'));
    EXPECT_EQ(mismatch.status, 400);
    EXPECT_EQ(mismatch.body["message"], "PKCE verification failed");
    EXPECT_EQ(mismatch.body["status"], "error");
    EXPECT_EQ(exchange(code, kVerifier).status, 400);

    auto [late, late_state] = sign_in("s");
    // One second past the 60 s code lifetime. The clock stays advanced, so the next code is
    // requested afterwards and starts its own 60 s from the new time.
    service->advance_clock(std::chrono::seconds(61));
    EXPECT_EQ(exchange(late, kVerifier).status, 400);

    auto [fresh, fresh_state] = sign_in("s");
    // Uses send because call would add the secret header; the "/v2" prefix therefore has to be
    // written out.
    auto no_secret =
        send("POST", "/v2/desktop/auth/token", {}, {{"code", fresh}, {"codeVerifier", kVerifier}});
    EXPECT_EQ(no_secret.status, 403);
    // The same code still works, so a request refused for its missing secret does not spend it,
    // unlike one with a wrong verifier.
    EXPECT_EQ(exchange(fresh, kVerifier).status, 200);
}

TEST_F(AuthTest, ExpiredAccessTokenRefreshesUntilTheSessionIsRevokedOrExpires) {
    auto heartbeat = [&](const std::string& token) {
        return call("POST", "/desktop/sync/heartbeat", token, json::object());
    };
    auto refresh = [&](const std::string& refresh_token) {
        return call("POST", "/desktop/auth/refresh", "", {{"refreshToken", refresh_token}});
    };
    EXPECT_EQ(heartbeat(alice.access_token).status, 200);
    // call leaves out the Authorization header for an empty token, so this is the case of no
    // credentials, while the next line is the case of an unknown one.
    EXPECT_EQ(heartbeat("").status, 401);
    EXPECT_EQ(heartbeat("not-a-token").body["error"]["type"], "InvalidToken");
    // A valid bearer token does not make up for a missing client secret: 403 here, against 401 for
    // token trouble.
    EXPECT_EQ(send("POST", "/v2/desktop/sync/heartbeat",
                   {{"Authorization", "Bearer " + alice.access_token}}, json::object())
                  .status,
              403);

    // Past the 600 s access lifetime but well inside the 3600 s refresh lifetime, so the refresh
    // below can still succeed.
    service->advance_clock(std::chrono::seconds(601));
    auto expired = heartbeat(alice.access_token);
    EXPECT_EQ(expired.status, 401);
    EXPECT_EQ(expired.body["error"]["type"], "TokenExpired");

    auto refreshed = refresh(alice.refresh_token);
    ASSERT_EQ(refreshed.status, 200) << refreshed.text;
    EXPECT_EQ(refreshed.body["status"], "success");
    auto access = refreshed.body["data"]["accessToken"].get<std::string>();
    EXPECT_EQ(heartbeat(access).status, 200);
    EXPECT_EQ(refresh("unknown").status, 401);

    // The refreshed access token is still within its lifetime here, so AccessRevoked can only come
    // from the revocation. It reaches both tokens of the session.
    service->revoke_sessions("user-alice");
    EXPECT_EQ(heartbeat(access).body["error"]["type"], "AccessRevoked");
    auto revoked = refresh(alice.refresh_token);
    EXPECT_EQ(revoked.status, 401);
    EXPECT_EQ(revoked.body["error"]["type"], "AccessRevoked");

    // Revoking ends the existing sessions but does not bar the user from new ones. A new session
    // is needed because a revoked one would answer AccessRevoked instead of SessionExpired.
    auto second = service->sign_in_directly("user-alice").value();
    service->advance_clock(std::chrono::seconds(3601));
    EXPECT_EQ(refresh(second.refresh_token).body["error"]["type"], "SessionExpired");
}

TEST_F(AuthTest, SignOutEndsOnlyThatSession) {
    // A second session of the same user, to tell ending one session from ending all of the user's
    // sessions.
    auto other = service->sign_in_directly("user-alice").value();
    // Sign-out finds its session through the bearer token, so without one it is refused and
    // alice's session stays open for the next call.
    EXPECT_EQ(call("POST", "/desktop/auth/signout", "", json::object()).status, 401);
    auto out = call("POST", "/desktop/auth/signout", alice.access_token, json::object());
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body["status"], "success");

    EXPECT_EQ(call("POST", "/desktop/sync/heartbeat", alice.access_token, json::object()).status,
              401);
    // Signing out also ends the refresh token; otherwise the client could simply fetch a new
    // access token.
    EXPECT_EQ(call("POST", "/desktop/auth/refresh", "", {{"refreshToken", alice.refresh_token}})
                  .body["error"]["type"],
              "AccessRevoked");
    EXPECT_EQ(call("POST", "/desktop/sync/heartbeat", other.access_token, json::object()).status,
              200);
}

}  // namespace
}  // namespace quorvy::dev_service::testing
