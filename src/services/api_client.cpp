/*
 * Sends authenticated JSON requests to the service and renews the access token when the service
 * answers 401. send_once performs a single exchange and turns its outcome into a body or an
 * ApiError; send_with_refresh wraps it with one refresh and one resend. Refreshes run one at a
 * time under refresh_lock_, and the new access token goes both to the keyring and into the
 * session, where the resend picks it up. A call's deadline covers the whole chain, so the time
 * left is worked out anew before each exchange.
 */
#include "services/api_client.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "services/body_text.h"
#include "services/http_status.h"
#include "utils/event_sink.h"
#include "utils/logger.h"
#include "utils/stop_link.h"
#include "utils/text.h"

namespace quorvy {
namespace {

constexpr auto api_log = target_logger<"quorvy_desktop_lib::services::api_client">;

constexpr std::string_view kSecretHeader = "x-desktop-secret";
constexpr std::string_view kRefreshPath = "/desktop/auth/refresh";

// The time left for one request: the client's limit, shortened by the call's deadline; none when
// the deadline has passed.
std::optional<std::chrono::milliseconds> time_left(std::chrono::milliseconds limit,
                                                   const CallOptions& call) {
    if (!call.deadline) return limit;
    // The cast drops fractions of a millisecond, so with 0.6 ms to go `left` is 0 and the call
    // counts as out of time. A limit of 30 s with 4.2 s to the deadline yields 4200 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *call.deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
    return std::min(limit, left);
}

// Expects a status that is not a success. 401, 403 and 404 have their own kinds and drop the body;
// other 4xx keep status and body, so 422 becomes rejected(422, body). Whatever remains, 500 as
// well as an unfollowed 302, becomes a server error.
ApiError status_error(int status, std::string body) {
    switch (status) {
        case 401:
            return ApiError::unauthorized();
        case 403:
            return ApiError::forbidden();
        case 404:
            return ApiError::not_found();
        default:
            if (status >= 400 && status <= 499) {
                return ApiError::rejected(static_cast<std::uint16_t>(status), std::move(body));
            }
            return ApiError::server(std::move(body));
    }
}

HttpClientOptions http_options(const ApiClientOptions& options) {
    HttpClientOptions http;
    http.total_timeout = options.request_timeout;
    http.max_body_bytes = options.max_answer_bytes;
    return http;
}

// Throws while the client is being constructed, so a client without a store never comes into
// being. The reference points into `options` and is good only as long as that object.
const std::shared_ptr<SecretStore>& required_store(const ApiClientOptions& options) {
    if (!options.secret_store) throw std::invalid_argument("the API client needs a secret store");
    return options.secret_store;
}

}  // namespace

// http_ and session_ are built from options_, not from the moved-from parameter, so options_ must
// be declared ahead of both in the class.
ApiClient::ApiClient(ApiClientOptions options)
    : options_(std::move(options)),
      http_(http_options(options_)),
      session_(TokenStore(required_store(options_))) {}

void ApiClient::set_app_handle(SessionEventEmitter emitter) {
    std::lock_guard lock(app_handle_mutex_);
    app_handle_ = std::move(emitter);
}

// Hands out a copy, so the caller can run the emitter without holding the mutex, and a later
// set_app_handle does not disturb it.
SessionEventEmitter ApiClient::app_handle() const {
    std::lock_guard lock(app_handle_mutex_);
    return app_handle_;
}

// The emitter keeps a reference to `sink`, so the sink must outlive it and its copies.
SessionEventEmitter ApiClient::emitter_for(EventSink& sink) {
    return [&sink](std::string_view event) {
        try {
            sink.emit(event, nullptr);
        } catch (...) {
            // The page may be gone; the notice is best effort.
        }
    };
}

// Adds the desktop secret in either case and the bearer header when a token is found, in memory
// first and then in the keyring. Returns the token it used so that send_once can redact it from a
// failing answer; an empty result means the request goes out unauthenticated.
std::string ApiClient::authorize_request(HttpHeaders& headers) {
    auto token = get_access_token();
    if (!token) {
        if (reload_token_from_keyring()) {
            token = get_access_token();
        } else {
            api_log()->warn("No token in keyring either");
        }
    }
    headers.emplace_back(kSecretHeader, options_.desktop_secret);
    if (!token) {
        api_log()->warn("No access token available — request will be unauthenticated");
        return {};
    }
    headers.emplace_back("Authorization", "Bearer " + *token);
    return *token;
}

Result<std::string, ApiError> ApiClient::send_once(std::string_view method, std::string_view path,
                                                   std::optional<std::string> body,
                                                   Authorization auth, const CallOptions& call) {
    HttpRequest request;
    request.method = std::string(method);
    request.url = options_.base_url + std::string(path);
    std::string token_used;
    if (auth == Authorization::SecretOnly) {
        request.headers.emplace_back(kSecretHeader, options_.desktop_secret);
    } else {
        token_used = authorize_request(request.headers);
    }
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = std::move(*body);
    }
    // Measured after authorization, so time spent reading the keyring counts against the call's
    // deadline.
    const auto limit = time_left(options_.request_timeout, call);
    if (!limit) return make_unexpected(ApiError::network("Time limit of the call reached"));
    request.total_timeout = *limit;
    // Built from the call's stop and the client's own, and kept as a local so that it lives until
    // the send below has returned.
    const StopLink stop(call.stop, options_.stop);
    request.stop = stop.token();

    const bool sign_in = is_sign_in_path(path);
    // Maps a failing status. The body text loses any secret this client knows before it goes
    // into the error or the log; the log keeps what was read of it, the error a short text.
    auto failed = [&](int status, std::string text, const std::optional<std::string>& type,
                      bool cut) -> ApiError {
        text = redact_secrets(std::move(text), {token_used, options_.desktop_secret,
                                                session_.get_refresh_token().value_or("")});
        // BearerQuiet401 silences just the log line, and just for 401: the error is still
        // returned, and a 500 under the same mode is logged.
        if (!(status == 401 && auth == Authorization::BearerQuiet401)) {
            api_log()->error("API {} returned {} — body: {}{}", request.url,
                             status_with_reason(status),
                             sign_in ? withheld_body_summary(text) : text,
                             cut ? " [cut: the rest was not read]" : "");
        }
        ApiError error = status_error(status, readable_answer_text(text, type, status));
        // Marks the error itself, because the body of a sign-in answer must stay out of later logs
        // as well as this one.
        if (sign_in) error.with_sensitive_body();
        return error;
    };

    auto sent = http_.send(request);
    if (!sent) {
        const HttpError& e = sent.error();
        // In these cases the service did answer, but its body could not be read in full.
        const bool body_lost = e.kind == HttpFailure::TimedOutReadingBody ||
                               e.kind == HttpFailure::ConnectionLost ||
                               e.kind == HttpFailure::TooLarge;
        if (e.status && body_lost) {
            // A success status with a lost body is reported as an invalid response, not a network
            // error, since the service may already have carried out the request.
            if (*e.status >= 200 && *e.status <= 299) {
                return make_unexpected(
                    ApiError::invalid_response(readable_description(e.description)));
            }
            // The status still decides the kind of error, so a 401 whose body was lost comes out
            // as Unauthorized and can start a refresh.
            return make_unexpected(failed(*e.status, "Unknown error", std::nullopt, false));
        }
        return make_unexpected(ApiError::network(readable_description(e.description)));
    }
    if (sent->is_success()) return std::move(sent->body);
    const auto type = sent->header("Content-Type");
    return make_unexpected(
        failed(sent->status, decode_body_text(sent->body, type), type, sent->body_cut));
}

ApiError ApiClient::unwritable_body(std::string_view path, const std::string& reason) {
    api_log()->error("Request to {} not sent: {}", path, reason);
    return ApiError::invalid_request(reason);
}

std::string ApiClient::readable_description(std::string_view description) {
    return shorten_text(description, kReadableAnswerBytes);
}

Result<std::string, ApiError> ApiClient::send_with_refresh(std::string_view method,
                                                           std::string_view path,
                                                           std::optional<std::string> body,
                                                           const CallOptions& call) {
    // The body is copied here because a resend needs it again; the resend may then move it.
    auto first = send_once(method, path, body, Authorization::Bearer, call);
    if (first || first.error().kind() != ApiError::Kind::Unauthorized ||
        !options_.refresh_on_unauthorized) {
        return first;
    }
    // No outcome means that the deadline passed while waiting for another refresh, so this call
    // never asked the service.
    const auto outcome = refresh_within(call);
    if (!outcome) return make_unexpected(ApiError::network("Time limit of the call reached"));
    switch (*outcome) {
        case RefreshOutcome::Refreshed: {
            // The resend is final: a second 401 is not refreshed again.
            auto resent = send_once(method, path, std::move(body), Authorization::Bearer, call);
            // Refused with the token the service has just issued: the session cannot be used,
            // however often the refresh succeeds, and the page must hear of it.
            if (!resent && resent.error().kind() == ApiError::Kind::Unauthorized) {
                notify_session_expired();
            }
            return resent;
        }
        case RefreshOutcome::Revoked:
            notify_auth_revoked();
            break;
        case RefreshOutcome::Expired:
            notify_session_expired();
            break;
        // The refresh could not be settled, for instance for lack of a network, which says nothing
        // about the session. The page gets no notice and the caller gets the original 401.
        case RefreshOutcome::Failed:
            break;
    }
    return make_unexpected(ApiError::unauthorized());
}

RefreshOutcome ApiClient::refresh_access_token() {
    // Without a deadline the wait for the lock cannot run out.
    return refresh_within(CallOptions{}).value_or(RefreshOutcome::Failed);
}

// Returns nothing only when the lock was not obtained by the deadline. Once it is held, running
// out of time is reported as Failed instead.
std::optional<RefreshOutcome> ApiClient::refresh_within(const CallOptions& call) {
    // Held across the network call: concurrent 401s refresh one after the other, each with its
    // own call to the service.
    std::unique_lock lock(refresh_lock_, std::defer_lock);
    if (call.deadline) {
        if (!lock.try_lock_until(*call.deadline)) return std::nullopt;
    } else {
        lock.lock();
    }
    return refresh_locked(call);
}

// Call with refresh_lock_ held. Revoked and Expired are verdicts of the service on the session,
// and send_with_refresh announces them; Failed covers the other ways of ending without a new
// token.
RefreshOutcome ApiClient::refresh_locked(const CallOptions& call) {
    const auto token = session_.find_refresh_token();
    if (!token) {
        api_log()->warn("No refresh token available for token refresh");
        return RefreshOutcome::Failed;
    }

    HttpRequest request;
    request.method = "POST";
    request.url = options_.base_url + std::string(kRefreshPath);
    request.headers.emplace_back(kSecretHeader, options_.desktop_secret);
    request.headers.emplace_back("Content-Type", "application/json");
    auto request_text = write_request_body(nlohmann::json{{"refreshToken", *token}});
    if (!request_text) {
        api_log()->error("Token refresh not sent: the stored refresh token is not valid UTF-8");
        return RefreshOutcome::Failed;
    }
    request.body = std::move(*request_text);
    // Worked out after the wait for the lock: a call with a 10 s deadline that queued for 7 s has
    // at most 3 s left here, even if the client's limit is 30 s.
    const auto limit = time_left(options_.request_timeout, call);
    if (!limit) {
        api_log()->error("Token refresh network error: {}", "Time limit of the call reached");
        return RefreshOutcome::Failed;
    }
    request.total_timeout = *limit;
    const StopLink stop(call.stop, options_.stop);
    request.stop = stop.token();

    auto sent = http_.send(request);
    int status = 0;
    std::string body;
    std::optional<std::string> content_type;
    if (!sent) {
        const HttpError& e = sent.error();
        if (!e.status) {
            api_log()->error("Token refresh network error: {}", e.description);
            return RefreshOutcome::Failed;
        }
        // The service accepted the refresh, but the new token was in the part that could not be
        // read, so the session is neither renewed nor declared over.
        if (*e.status >= 200 && *e.status <= 299) {
            api_log()->error("Token refresh parse error: {}", e.description);
            return RefreshOutcome::Failed;
        }
        status = *e.status;  // the body could not be read: it counts as empty
    } else {
        status = sent->status;
        body = std::move(sent->body);
        content_type = sent->header("Content-Type");
    }

    if (status < 200 || status > 299) {
        // The body is summarised instead of logged, as an answer from this endpoint can concern
        // credentials.
        api_log()->warn("Token refresh failed: status {}, body: {}", status_with_reason(status),
                        withheld_body_summary(decode_body_text(body, content_type)));
        // Only 401 and 403 are taken as a refusal of the refresh token. A 429 or a 503 may pass,
        // so it must not sign the user out.
        if (status != 401 && status != 403) return RefreshOutcome::Failed;
        const auto envelope = read_api_record<ApiErrorEnvelope>(body);
        // Each level of the envelope is optional and is tested before it is read. An empty or
        // unreadable body, or another type, therefore falls through to Expired.
        const bool revoked = envelope && envelope->error && envelope->error->type &&
                             *envelope->error->type == "AccessRevoked";
        return revoked ? RefreshOutcome::Revoked : RefreshOutcome::Expired;
    }

    auto answer = read_api_record<RefreshResponse>(body);
    if (!answer) {
        // The description of a parse error can quote the answer, which may hold a fresh access
        // token, so quoted parts are redacted before logging.
        api_log()->error("Token refresh parse error: {}",
                         redact_quoted(answer.error().description));
        return RefreshOutcome::Failed;
    }
    // A 2xx status is not enough: the record has its own status field, and any value but "success"
    // leaves the current token in place.
    if (answer->status != "success") {
        api_log()->warn("Token refresh API returned status: {}", answer->status);
        return RefreshOutcome::Failed;
    }
    if (!answer->data) {
        api_log()->warn("Token refresh response missing data");
        return RefreshOutcome::Failed;
    }
    std::string access = std::move(answer->data->access_token);
    // A keyring failure is only logged, and the refresh still succeeds with the token held in
    // memory. The store call comes first because the next step moves `access` away. No refresh
    // token is taken from the answer.
    if (auto stored = tokens().store_access_token(access); !stored) {
        api_log()->warn("Failed to store refreshed token in keyring: {}", stored.error());
    }
    set_access_token(std::move(access));
    api_log()->info("Access token refreshed successfully");
    return RefreshOutcome::Refreshed;
}

}  // namespace quorvy
