/*
 * Wraps the service's endpoint handlers in layers of checks and builds signed storage addresses. A
 * request to an open route is recorded and may meet an injected fault; then the store mutex is
 * taken, and client and session routes add the secret and the bearer token before the handler
 * runs. Admin routes take only the mutex. Handlers thus run with the store already locked.
 */
#include "dev_service/context.h"

#include <fmt/format.h>

#include "dev_service/crypto.h"
#include "dev_service/http_util.h"

namespace quorvy::dev_service {

// The offset moves time without waiting: at 60000, a token with 30 seconds left already counts as
// expired.
TimePoint ServiceContext::now() const {
    return std::chrono::system_clock::now() + std::chrono::milliseconds(clock_offset_ms.load());
}

// The newline-joined fields are all under the HMAC, so a verifier has to supply the same method,
// unencoded key, content type and whole seconds to get the same signature.
std::string ServiceContext::storage_signature(std::string_view method, std::string_view key,
                                              std::string_view content_type,
                                              std::int64_t expires) const {
    return hmac_sha256_hex(signing_key,
                           fmt::format("{}\n{}\n{}\n{}", method, key, content_type, expires));
}

std::string ServiceContext::storage_url(std::string_view method, const std::string& key,
                                        std::string_view content_type, TimePoint expires) const {
    std::string path;
    std::size_t start = 0;
    // Encodes the key segment by segment so that its slashes stay separators. The <= gives a
    // trailing slash its last, empty segment: for "a/", start becomes 2, equal to the size, and
    // one more pass appends the slash.
    while (start <= key.size()) {
        auto slash = key.find('/', start);
        if (slash == std::string::npos) slash = key.size();
        // After the empty first segment of a key such as "/a" the path is still empty; start > 0
        // makes sure that its slash is written too.
        if (!path.empty() || start > 0) path += '/';
        path += url_encode(std::string_view(key).substr(start, slash - start));
        start = slash + 1;
    }
    auto seconds = unix_seconds(expires);
    // The content type is signed but does not appear in the address, so it has to come from the
    // request itself.
    return fmt::format("{}/storage/{}?expires={}&signature={}", origin, path, seconds,
                       storage_signature(method, key, content_type, seconds));
}

void Routes::add(Method method, const std::string& pattern, Handler handler) {
    switch (method) {
        case Method::Get:
            server_.Get(pattern, std::move(handler));
            break;
        case Method::Post:
            server_.Post(pattern, std::move(handler));
            break;
        case Method::Put:
            server_.Put(pattern, std::move(handler));
            break;
        case Method::Patch:
            server_.Patch(pattern, std::move(handler));
            break;
        case Method::Delete:
            server_.Delete(pattern, std::move(handler));
            break;
    }
}

namespace {

// Records the request and applies a matching fault; false when the fault took the request.
bool intake(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res) {
    // Recording comes before the fault lookup, so requests that are dropped or failed on purpose
    // are in the record too.
    ctx.faults.record(req);
    auto fault = ctx.faults.take(req.method, req.path);
    if (!fault) return true;
    // The store mutex is not held yet, so a delayed request occupies its thread without keeping
    // others from the store.
    if (fault->delay.count() > 0) ctx.faults.sleep(fault->delay);
    if (fault->drop) {
        drop_connection(req);
        return false;
    }
    // Status 0 marks a fault that only delays: the request goes on to its handler.
    if (fault->status == 0) return true;
    if (fault->body.empty()) {
        send_error(res, fault->status, "InjectedFault",
                   fmt::format("injected fault on {} {}", req.method, req.path));
    } else {
        res.status = fault->status;
        res.set_content(fault->body, "application/json");
    }
    return false;
}

bool has_client_secret(const ServiceContext& ctx, const httplib::Request& req,
                       httplib::Response& res) {
    if (req.has_header("x-desktop-secret") &&
        constant_time_equals(req.get_header_value("x-desktop-secret"),
                             ctx.options.desktop_secret)) {
        return true;
    }
    send_error(res, 403, "InvalidClient", "Missing or wrong x-desktop-secret");
    return false;
}

// The user of the request's bearer token, or nothing after a 401 answer.
const User* session_user(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res) {
    auto header = req.get_header_value("Authorization");
    // "Bearer " is 7 characters long, so a header of just that size carries no token.
    if (header.rfind("Bearer ", 0) != 0 || header.size() == 7) {
        send_error(res, 401, "Unauthorized", "Missing bearer token");
        return nullptr;
    }
    auto token = ctx.store.access_tokens.find(header.substr(7));
    if (token == ctx.store.access_tokens.end()) {
        send_error(res, 401, "InvalidToken", "Invalid access token");
        return nullptr;
    }
    // The token reaches its session through the refresh token, so revoking the session refuses its
    // access tokens at once, even unexpired ones.
    auto session = ctx.store.sessions.find(token->second.refresh_token);
    if (session == ctx.store.sessions.end() || session->second.revoked) {
        send_error(res, 401, "AccessRevoked", "Desktop access was revoked");
        return nullptr;
    }
    if (token->second.expires_at <= ctx.now()) {
        send_error(res, 401, "TokenExpired", "Access token expired");
        return nullptr;
    }
    const User* user = ctx.store.find_user(session->second.user_id);
    if (!user) send_error(res, 401, "AccessRevoked", "The user no longer exists");
    return user;
}

}  // namespace

// The handlers outlive this registration object: they hold the context, never `this`.
void Routes::open(Method method, const std::string& pattern, Handler handler) {
    auto* ctx = &ctx_;
    add(method, pattern, [ctx, handler](const httplib::Request& req, httplib::Response& res) {
        if (!intake(*ctx, req, res)) return;
        std::lock_guard lock(ctx->store_mutex);
        handler(req, res);
    });
}

void Routes::client(Method method, const std::string& pattern, Handler handler) {
    auto* ctx = &ctx_;
    open(method, pattern, [ctx, handler](const httplib::Request& req, httplib::Response& res) {
        if (has_client_secret(*ctx, req, res)) handler(req, res);
    });
}

// session_user reads the store, so it relies on the lock that open() takes further out. On failure
// it has already written the 401, and the handler is simply not called.
void Routes::session(Method method, const std::string& pattern, SessionHandler handler) {
    auto* ctx = &ctx_;
    client(method, pattern, [ctx, handler](const httplib::Request& req, httplib::Response& res) {
        if (const User* user = session_user(*ctx, req, res)) handler(req, res, *user);
    });
}

// Without intake, admin calls are neither recorded nor hit by injected faults, so they still
// answer while a fault matches other paths.
void Routes::admin(Method method, const std::string& pattern, Handler handler) {
    auto* ctx = &ctx_;
    add(method, pattern, [ctx, handler](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(ctx->store_mutex);
        handler(req, res);
    });
}

// Has to be called after the other routes are added: httplib picks the first matching pattern in
// order of registration, and ".*" matches every path. Using open() means that unknown paths are
// recorded and can meet faults as well.
void Routes::fallback() {
    auto not_found = [](const httplib::Request& req, httplib::Response& res) {
        send_error(res, 404, "NotFound", fmt::format("No endpoint {} {}", req.method, req.path));
    };
    for (auto method : {Method::Get, Method::Post, Method::Put, Method::Patch, Method::Delete}) {
        open(method, ".*", not_found);
    }
}

}  // namespace quorvy::dev_service
