// Token exchange, refresh and sign-out.
#include <fmt/format.h>

#include "dev_service/context.h"
#include "dev_service/crypto.h"
#include "dev_service/http_util.h"
#include "dev_service/records.h"

namespace quorvy::dev_service {

namespace {

// Shared by an unknown code, an expired code and a code whose user is gone, so the client gets the
// same answer for all three.
constexpr const char* kInvalidCode = "Invalid or expired authorization code";

// Stores the refresh token beside the new access token, which is how sign_out finds the session.
// Earlier access tokens of that session stay in the map.
std::string new_access_token(ServiceContext& ctx, const std::string& refresh_token) {
    auto token = random_token(32);
    ctx.store.access_tokens[token] =
        AccessToken{refresh_token, ctx.now() + ctx.options.access_token_ttl};
    return token;
}

void exchange_code(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res) {
    BodyReader in(req);
    auto code = in.required_text("code");
    auto verifier = in.required_text("codeVerifier");
    // A malformed body returns before the lookup, so it does not use up the code.
    if (in.reject_if_bad(res)) return;

    auto it = ctx.store.auth_codes.find(code);
    if (it == ctx.store.auth_codes.end()) {
        send_error(res, 400, "InvalidGrant", kInvalidCode);
        return;
    }
    // A code is good for one attempt, so a wrong verifier cannot be followed by guesses.
    AuthCode grant = it->second;
    // The erase invalidates the iterator, so grant has to be a copy made beforehand.
    ctx.store.auth_codes.erase(it);
    // The comparison includes equality: a code that expires exactly now is already refused.
    if (grant.expires_at <= ctx.now()) {
        send_error(res, 400, "InvalidGrant", kInvalidCode);
        return;
    }
    // The verifier's form is tested first, then its S256 digest is compared with the challenge
    // stored with the code. The verifier itself was never stored.
    if (!is_valid_pkce_verifier(verifier) ||
        !constant_time_equals(pkce_s256(verifier), grant.code_challenge)) {
        send_error(res, 400, "InvalidGrant", "PKCE verification failed");
        return;
    }
    const User* user = ctx.store.find_user(grant.user_id);
    if (!user) {
        send_error(res, 400, "InvalidGrant", kInvalidCode);
        return;
    }
    auto tokens = issue_session(ctx, user->id);
    send_sign_in_data(res, "Signed in",
                      ordered_json{{"accessToken", tokens.access_token},
                                   {"refreshToken", tokens.refresh_token},
                                   {"user", user_record(*user)},
                                   {"account", account_record(ctx.store.account)}});
}

// Gives out a new access token for a live session. The refresh token is not replaced and the
// session's expiry is not extended, so the user must sign in again once it passes.
void refresh(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res) {
    BodyReader in(req);
    auto refresh_token = in.required_text("refreshToken");
    if (in.reject_if_bad(res)) return;

    auto session = ctx.store.sessions.find(refresh_token);
    if (session == ctx.store.sessions.end()) {
        send_error(res, 401, "InvalidToken", "Unknown refresh token");
    } else if (session->second.revoked) {
        send_error(res, 401, "AccessRevoked", "Desktop access was revoked");
    } else if (session->second.expires_at <= ctx.now()) {
        send_error(res, 401, "SessionExpired", "The session has expired");
    } else {
        send_sign_in_data(res, "Token refreshed",
                          ordered_json{{"accessToken", new_access_token(ctx, refresh_token)}});
    }
}

// Runs behind the session route and relies on its check of the token: at() throws for an unknown
// token or session. The 7 skips the length of "Bearer ".
void sign_out(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res) {
    auto token = req.get_header_value("Authorization").substr(7);
    // Taken by copy, because the erase below destroys the map entry it came from while still
    // comparing against it.
    auto refresh_token = ctx.store.access_tokens.at(token).refresh_token;
    ctx.store.sessions.at(refresh_token).revoked = true;
    // Removes every access token of the session, including those from earlier refreshes, not just
    // the one sent.
    std::erase_if(ctx.store.access_tokens,
                  [&](const auto& entry) { return entry.second.refresh_token == refresh_token; });
    ordered_json body{{"status", "success"}, {"message", "Signed out"}};
    res.set_content(body.dump(), "application/json");
}

}  // namespace

// Creates the session under its refresh token, then an access token that points back to it. If the
// refresh lifetime is 30 days, the session ends 30 days from now, however often it is refreshed.
TokenPair issue_session(ServiceContext& ctx, const std::string& user_id) {
    auto refresh_token = random_token(32);
    ctx.store.sessions[refresh_token] =
        Session{user_id, ctx.now() + ctx.options.refresh_token_ttl, false};
    return TokenPair{new_access_token(ctx, refresh_token), refresh_token};
}

// The handlers capture ctx by reference, so it must outlive the routes. Token exchange and refresh
// use client routes because the caller may have no valid access token yet; sign-out needs a
// session.
void add_auth_routes(Routes& routes, ServiceContext& ctx) {
    auto prefix = std::string(kApiPrefix);
    routes.client(Method::Post, prefix + "/auth/token",
                  [&ctx](const auto& req, auto& res) { exchange_code(ctx, req, res); });
    routes.client(Method::Post, prefix + "/auth/refresh",
                  [&ctx](const auto& req, auto& res) { refresh(ctx, req, res); });
    routes.session(Method::Post, prefix + "/auth/signout",
                   [&ctx](const auto& req, auto& res, const User&) { sign_out(ctx, req, res); });
}

}  // namespace quorvy::dev_service
