#pragma once
// The one web client under the REST client, the token refresh and the transfer client: a thin
// layer over libcurl. It only speaks https (plain http to a loopback host for development and
// tests), follows no redirects, never prints headers, and tells apart the ways a request can fail
// so that callers can map them (a time-out before the status is not a time-out in the body).
// Thread-safe: one client serves many requests at once and reuses its connections.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "utils/result.h"

namespace quorvy {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Bytes done and bytes in total (0 while unknown) of the body being sent, or of the answer being
// received when the request has no body.
using HttpProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;
// Receives the answer's body piece by piece; answering false ends the transfer (LocalIo).
using HttpBodySink = std::function<bool(std::string_view piece)>;

// A request body streamed from a file, for large uploads.
struct HttpFileBody {
    std::filesystem::path path;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    // No body, bytes in memory, or a file streamed from disk.
    std::variant<std::monostate, std::string, HttpFileBody> body;
    // Limit on the whole request, from connecting until the answer has been read; replaces the
    // client's own total limit for this request when set.
    std::optional<std::chrono::milliseconds> total_timeout;
    std::stop_token stop;  // a requested stop cancels the request
    HttpProgress progress;
    HttpBodySink sink;  // when set, the body goes here instead of into HttpResponse::body
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers;  // of the final answer, names as sent
    std::string body;     // empty when the request had a sink
    // The answer failed and its body was longer than the client keeps of a failed answer: `body`
    // holds the first HttpClientOptions::max_error_body_bytes and the rest was not read.
    bool body_cut = false;

    // First value of a header, the name compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
    // "404 Not Found", "599 <unknown status code>".
    std::string status_text() const;
    bool is_success() const { return status >= 200 && status <= 299; }
};

enum class HttpFailure {
    InvalidRequest,        // address unparseable or not allowed, or a header that is not a
                           // valid header value; nothing was sent
    ConnectFailed,         // name lookup, refused connection, connect limit, TLS handshake
    TimedOutBeforeStatus,  // connected, but the answer's status did not arrive in time
    TimedOutReadingBody,   // the status arrived (see HttpError::status), the body did not
    ConnectionLost,        // the transfer broke off for another reason (see HttpError::status)
    Cancelled,             // the request's stop token was triggered
    LocalIo,               // the body file could not be read, or the sink refused a piece
    TooLarge,  // a successful answer's body is longer than HttpClientOptions::max_body_bytes
};

struct HttpError {
    HttpFailure kind = HttpFailure::ConnectionLost;
    std::string description;    // the web client's text; never headers, nor a whole address
    std::optional<int> status;  // the answer's status when it had arrived before the failure
};

struct HttpClientOptions {
    std::optional<std::chrono::milliseconds> connect_timeout;
    // Limit on the whole request unless the request sets its own.
    std::optional<std::chrono::milliseconds> total_timeout;
    // Longest wait for data from the server once the request has been sent: for the status,
    // then between pieces of the body. Never bounds the time spent sending a body.
    std::optional<std::chrono::milliseconds> read_timeout;
    // Most bytes of a successful answer's body kept in memory; a longer one fails the request
    // with TooLarge. A request with a sink is not bounded by it.
    std::size_t max_body_bytes = 32 * 1024 * 1024;
    // Most bytes kept of a failed answer's body (status outside 200-299); the rest is not read
    // and the answer is returned with HttpResponse::body_cut.
    std::size_t max_error_body_bytes = 16 * 1024;
};

class HttpClient {
  public:
    explicit HttpClient(HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;

    Result<HttpResponse, HttpError> send(const HttpRequest& request) const;

    const HttpClientOptions& options() const { return options_; }

  private:
    struct HandlePool;
    HttpClientOptions options_;
    std::unique_ptr<HandlePool> pool_;
};

// Display text of a failure kind, for logs and tests.
std::string_view to_string(HttpFailure kind);

}  // namespace quorvy
