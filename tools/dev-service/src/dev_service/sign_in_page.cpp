// The web application's browser sign-in page: pick a seeded user, give the password, and the
// browser is sent back to the desktop program with a one-time code bound to the proof key.
#include <fmt/format.h>

#include "dev_service/context.h"
#include "dev_service/crypto.h"
#include "dev_service/http_util.h"

namespace quorvy::dev_service {

namespace {

// The redirect target is fixed here and never read from the request, so a sign-in link cannot
// choose where the code goes.
constexpr const char* kCallback = "quorvy://auth/callback";

// An S256 challenge is the Base64url form of 32 bytes: 43 characters.
bool is_valid_challenge(const std::string& challenge) {
    if (challenge.size() != 43) return false;
    for (char c : challenge) {
        // The URL-safe alphabet has '-' and '_' in place of '+' and '/'. Padding with '=' is
        // refused too.
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// The state is opaque: only its length, 1 to 512 bytes, is checked. It can hold quotes, '<' or
// '&', so each place that writes it out has to escape it for HTML or for a URL.
bool is_valid_state(const std::string& state) {
    return !state.empty() && state.size() <= 512;
}

// The title is escaped here but the body goes in as it is, because it carries markup. Callers must
// escape any value they put into the body.
void send_page(httplib::Response& res, int status, const std::string& title,
               const std::string& body) {
    res.status = status;
    res.set_content(fmt::format("<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                                "<title>{}</title></head>\n<body>\n<h1>{}</h1>\n{}</body></html>\n",
                                html_escape(title), html_escape(title), body),
                    "text/html; charset=utf-8");
}

// Serves both the first visit and a failed attempt. The challenge and state travel in hidden
// fields, so nothing is stored on the server until the password has been accepted.
void send_form(ServiceContext& ctx, httplib::Response& res, int status,
               const std::string& challenge, const std::string& state, const std::string& notice) {
    std::string options;
    for (const auto& user : ctx.store.users) {
        options += fmt::format("<option value=\"{}\">{} ({})</option>\n", html_escape(user.email),
                               html_escape(user.name), html_escape(user.email));
    }
    // The placeholders are filled in order: notice, challenge, state, options, account name. The
    // options are already escaped markup, so escaping them again would show the tags as text.
    std::string form = fmt::format(
        "{}<form method=\"post\" action=\"/desktop-auth\">\n"
        "<input type=\"hidden\" name=\"code_challenge\" value=\"{}\">\n"
        "<input type=\"hidden\" name=\"state\" value=\"{}\">\n"
        "<p><label>User <select name=\"email\">\n{}</select></label></p>\n"
        "<p><label>Password <input type=\"password\" name=\"password\"></label></p>\n"
        "<p><button type=\"submit\">Sign in</button></p>\n</form>\n"
        "<p>Development service of {}: the passwords are in its fixture.</p>\n",
        notice.empty() ? "" : fmt::format("<p role=\"alert\">{}</p>\n", html_escape(notice)),
        html_escape(challenge), html_escape(state), options, html_escape(ctx.store.account.name));
    send_page(res, status, "Sign in to Quorvy", form);
}

// Checks the link before showing the form, so a user does not type a password for a request that
// could not be completed.
void show_form(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res) {
    auto challenge = req.get_param_value("code_challenge");
    auto state = req.get_param_value("state");
    if (!is_valid_challenge(challenge) || !is_valid_state(state)) {
        send_page(res, 400, "Sign-in request not valid",
                  "<p>The sign-in link needs a code_challenge (S256) and a state.</p>\n");
        return;
    }
    send_form(ctx, res, 200, challenge, state, "");
}

void submit_form(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res) {
    auto challenge = req.get_param_value("code_challenge");
    auto state = req.get_param_value("state");
    // The hidden fields come back from the browser and may have changed since the form was sent,
    // so they are checked again before the password is looked at.
    if (!is_valid_challenge(challenge) || !is_valid_state(state)) {
        send_page(res, 400, "Sign-in request not valid",
                  "<p>The sign-in form lost its code_challenge or state.</p>\n");
        return;
    }
    const User* user = ctx.store.find_user_by_email(req.get_param_value("email"));
    // An unknown address and a wrong password give the same message and status. The null test must
    // come first, since the comparison reads the user's password. The form is sent again with the
    // same challenge and state, so another try continues the same sign-in.
    if (!user || !constant_time_equals(req.get_param_value("password"), user->password)) {
        send_form(ctx, res, 401, challenge, state, "Wrong e-mail address or password.");
        return;
    }
    // The code is the key of its record. The challenge is stored with the user and the expiry,
    // which ties the code to the request that began this sign-in.
    auto code = random_token(32);
    ctx.store.auth_codes[code] =
        AuthCode{user->id, challenge, ctx.now() + ctx.options.auth_code_ttl};
    // Without encoding, a state such as "a&b" would end at the '&' and the desktop program would
    // get back a different value from the one it sent.
    auto location =
        fmt::format("{}?code={}&state={}", kCallback, url_encode(code), url_encode(state));
    res.set_redirect(location, 302);
    // The page body offers the same address as a link, for a browser that does not follow the
    // redirect to the custom scheme. The address contains '&' and stands in an attribute, hence
    // the escaping.
    res.set_content(fmt::format("<!doctype html>\n<html><body><p>Signed in. <a href=\"{}\">Return "
                                "to Quorvy Desktop</a></p></body></html>\n",
                                html_escape(location)),
                    "text/html; charset=utf-8");
}

}  // namespace

// Both handlers keep a reference to the context, so it must outlive the routes.
void add_sign_in_page(Routes& routes, ServiceContext& ctx) {
    routes.open(Method::Get, "/desktop-auth",
                [&ctx](const auto& req, auto& res) { show_form(ctx, req, res); });
    routes.open(Method::Post, "/desktop-auth",
                [&ctx](const auto& req, auto& res) { submit_form(ctx, req, res); });
}

}  // namespace quorvy::dev_service
