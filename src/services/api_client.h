#pragma once
// The program's client of the document service's REST API. Every call builds its address from
// the configured base address and a path, carries the x-desktop-secret header and, when a session
// token is known, the bearer token, and turns every failure into an ApiError. A 401 answer sets
// off one token refresh and one resend of the same call.
//
// One shared client lives in AppState::api_client and serves many threads at once; the sign-in
// service builds short-lived clients of its own that never refresh.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/secret_store.h"
#include "services/api_error.h"
#include "services/api_readers.h"
#include "services/api_writers.h"
#include "services/http_client.h"
#include "services/service_config.h"
#include "services/token_store.h"
#include "utils/result.h"

namespace quorvy {

class EventSink;

struct ApiClientOptions {
    // API_BASE_URL: origin + "/v2", no trailing "/".
    std::string base_url;
    // DESKTOP_SECRET, sent as x-desktop-secret.
    std::string desktop_secret;
    // Limit on each request, from sending it until its answer has been read.
    std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
    // Longest successful answer read; a longer one is InvalidResponse. The change feed is not
    // paged, so this leaves room for a large one.
    std::size_t max_answer_bytes = 32 * 1024 * 1024;
    // Where the session's credentials live: the program's store (lib/app.cpp), or a test's.
    // Required.
    std::shared_ptr<SecretStore> secret_store;
    // A requested stop cancels every call of the client in progress and every later one (the
    // program passes Runtime::stop_token(), so that the shutdown does not wait for the server).
    std::stop_token stop;
    // Whether a 401 answer to api_get/post/patch/delete sets off a refresh and a resend. The
    // sign-in service's clients switch it off.
    bool refresh_on_unauthorized = true;

    static ApiClientOptions from_config(const ServiceConfig& config) {
        ApiClientOptions options;
        options.base_url = config.api_base_url;
        options.desktop_secret = config.desktop_secret;
        return options;
    }
};

// Limits of one call on top of the client's own. A deadline covers the whole call, refresh and
// resend included; running out gives Network.
struct CallOptions {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::stop_token stop;  // a requested stop ends the call with Network
};

class ApiClient {
  public:
    // Throws std::invalid_argument without a secret store.
    explicit ApiClient(ApiClientOptions options);
    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;

    const ApiClientOptions& options() const { return options_; }
    const TokenStore& tokens() const { return session_.tokens(); }

    // ---- tokens and session notices ----

    std::optional<std::string> get_access_token() const { return session_.get_access_token(); }
    // Memory only; never the credential store.
    void set_access_token(std::optional<std::string> token) {
        session_.set_access_token(std::move(token));
    }
    // A given token is also written to the credential store (a failure is dropped); none clears
    // memory only.
    void set_refresh_token(std::optional<std::string> token) {
        session_.set_refresh_token(std::move(token));
    }
    // Copies the stored access token into memory; false (logged) when there is none.
    bool reload_token_from_keyring() { return session_.reload_token_from_keyring(); }

    // Holds the lock that every token refresh of this client takes. While it is held no refresh
    // runs, so none can reload the refresh token and store a new session behind a sign-out.
    std::unique_lock<std::timed_mutex> hold_refresh_lock() {
        return std::unique_lock<std::timed_mutex>(refresh_lock_);
    }

    // One refresh of the access token with the refresh token, serialised process-wide with
    // every other refresh of this client. On Refreshed the new token is in memory (and, when the
    // store takes it, in the credential store).
    RefreshOutcome refresh_access_token();

    // Emit auth_revoked / session_expired at most once per sign-in.
    void notify_auth_revoked() { session_.notify_auth_revoked(app_handle()); }
    void notify_session_expired() { session_.notify_session_expired(app_handle()); }
    // Re-arms both notices; the successful code exchange does this.
    void reset_notices() { session_.reset_notices(); }

    // The way to the web interface for the two notices; set once by the set-up sequence.
    void set_app_handle(SessionEventEmitter emitter);
    // An emitter that sends the event with a null payload to `sink`, dropping any failure.
    static SessionEventEmitter emitter_for(EventSink& sink);

    // ---- requests ----
    // `path` begins with "/" and may carry a query built with the helpers of api_paths.h.
    // T is the answer type: ApiResponse<Record>, a record, or StrictJson for the whole document.
    // Body is any JSON value type (nlohmann::json or ordered_json).

    template <class T>
    Result<T, ApiError> api_get(std::string_view path, const CallOptions& call = {}) {
        return decode<T>(send_with_refresh("GET", path, std::nullopt, call), path);
    }
    template <class T, class Body>
    Result<T, ApiError> api_post(std::string_view path, const Body& body,
                                 const CallOptions& call = {}) {
        auto text = request_body(body, path);
        if (!text) return make_unexpected(std::move(text.error()));
        return decode<T>(send_with_refresh("POST", path, std::move(*text), call), path);
    }
    template <class T, class Body>
    Result<T, ApiError> api_patch(std::string_view path, const Body& body,
                                  const CallOptions& call = {}) {
        auto text = request_body(body, path);
        if (!text) return make_unexpected(std::move(text.error()));
        return decode<T>(send_with_refresh("PATCH", path, std::move(*text), call), path);
    }
    template <class T>
    Result<T, ApiError> api_delete(std::string_view path, const CallOptions& call = {}) {
        return decode<T>(send_with_refresh("DELETE", path, std::nullopt, call), path);
    }
    // Only x-desktop-secret, never a token; a 401 is returned as Unauthorized.
    template <class T, class Body>
    Result<T, ApiError> api_post_no_auth(std::string_view path, const Body& body,
                                         const CallOptions& call = {}) {
        auto text = request_body(body, path);
        if (!text) return make_unexpected(std::move(text.error()));
        return decode<T>(send_once("POST", path, std::move(*text), Authorization::SecretOnly, call),
                         path);
    }
    // Bearer token when known, no refresh; a 401 is returned as Unauthorized without a log line.
    template <class Body>
    Result<StrictJson, ApiError> api_post_no_retry(std::string_view path, const Body& body,
                                                   const CallOptions& call = {}) {
        auto text = request_body(body, path);
        if (!text) return make_unexpected(std::move(text.error()));
        return decode<StrictJson>(
            send_once("POST", path, std::move(*text), Authorization::BearerQuiet401, call), path);
    }

  private:
    enum class Authorization { Bearer, BearerQuiet401, SecretOnly };

    // The body text of a 2xx answer, or the call's ApiError.
    Result<std::string, ApiError> send_with_refresh(std::string_view method, std::string_view path,
                                                    std::optional<std::string> body,
                                                    const CallOptions& call);
    Result<std::string, ApiError> send_once(std::string_view method, std::string_view path,
                                            std::optional<std::string> body, Authorization auth,
                                            const CallOptions& call);
    // Adds x-desktop-secret and, when a token is in memory or the credential store, the bearer
    // token; answers the token used (empty when none).
    std::string authorize_request(HttpHeaders& headers);
    // A refresh under the lock; none when the call's deadline ran out while waiting for it.
    std::optional<RefreshOutcome> refresh_within(const CallOptions& call);
    RefreshOutcome refresh_locked(const CallOptions& call);
    SessionEventEmitter app_handle() const;

    // The sign-in endpoints, whose answers may carry codes and tokens.
    static bool is_sign_in_path(std::string_view path) {
        return path.substr(0, 14) == "/desktop/auth/";
    }

    // The body's JSON text, or InvalidRequest (logged) when it holds a text JSON cannot carry.
    template <class Body>
    static Result<std::string, ApiError> request_body(const Body& body, std::string_view path) {
        auto text = write_request_body(body);
        if (!text) return make_unexpected(unwritable_body(path, text.error()));
        return std::move(*text);
    }
    static ApiError unwritable_body(std::string_view path, const std::string& reason);
    // A reader's or the web client's description cut to a length fit for the user.
    static std::string readable_description(std::string_view description);

    template <class T>
    static Result<T, ApiError> decode(Result<std::string, ApiError> body, std::string_view path) {
        if (!body) return make_unexpected(std::move(body.error()));
        auto read = read_api_record<T>(*body);
        if (!read) {
            auto error = ApiError::invalid_response(readable_description(read.error().description));
            if (is_sign_in_path(path)) error.with_sensitive_body();
            return make_unexpected(std::move(error));
        }
        return std::move(*read);
    }

    ApiClientOptions options_;
    HttpClient http_;
    SessionTokens session_;
    std::timed_mutex refresh_lock_;
    mutable std::mutex app_handle_mutex_;
    SessionEventEmitter app_handle_;
};

}  // namespace quorvy
