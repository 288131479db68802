/*
 * Sends one HTTP request at a time per call through a pooled libcurl handle and reports the
 * outcome as a response or a classified error. HttpClient::send checks the stop token, address and
 * headers, attaches the body, sets the options and blocks in curl_easy_perform. Meanwhile libcurl
 * calls the on_ functions on the same thread; they share one Transfer, fill the response and note
 * why they stopped a transfer. failure_of reads those notes before libcurl's code, which cannot
 * tell such reasons apart. Handles are reset before they return to the pool, as their options
 * point into the finished call.
 */
#include "services/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>

#include "services/http_status.h"
#include "services/url_policy.h"
#include "utils/text.h"

namespace quorvy {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Global set-up has to come before the first easy handle and must not run in two threads at once;
// the flag makes all clients in the process share a single call.
void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A line break would let a value start a header of its own, and a zero byte would cut the text
// short once it is passed as a C string. The explicit length 3 keeps that zero byte in the search
// set.
bool valid_header_text(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct CurlListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Everything the callbacks of one request share.
struct Transfer {
    // The request and response are borrowed from send and must outlive the transfer.
    const HttpRequest* request = nullptr;
    HttpResponse* response = nullptr;
    std::optional<std::chrono::milliseconds> read_timeout;
    std::size_t max_body_bytes = 0;
    std::size_t max_error_body_bytes = 0;

    // A view into the request's own string, so bytes in memory are sent without a copy.
    std::string_view memory_body;
    std::unique_ptr<std::FILE, FileCloser> file_body;
    bool has_body = false;
    // Serves as the announced length, as the upper bound for a rewind and as the mark at which the
    // body counts as sent.
    curl_off_t body_size = 0;
    curl_off_t body_offset = 0;

    bool connected = false;  // the request is about to go out on an open connection
    bool final_status_seen = false;

    SteadyClock::time_point last_activity = SteadyClock::now();
    // Set at the first progress call that finds the connection open and the body sent; the read
    // limit does not count time before it.
    std::optional<SteadyClock::time_point> waiting_since;
    // Starting at -1 makes the first progress call count as a change even at 0 bytes, so the
    // request's progress callback hears of the start.
    curl_off_t last_up = -1;
    curl_off_t last_down = -1;

    // Notes left by a callback that ends the transfer. libcurl itself would report just an aborted
    // callback or a write error for them.
    bool cancelled = false;
    bool read_timed_out = false;
    bool local_io_failed = false;
    std::string local_io_error;
    bool too_large = false;       // a successful answer's body passed max_body_bytes
    bool error_body_cut = false;  // a failed answer's body passed max_error_body_bytes
};

// Called once for each header line. Returning any number other than the line's length would make
// libcurl give up the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    t->last_activity = SteadyClock::now();
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim 1xx answer, or the final answer.
        const auto space = line.find(' ');
        // Reads the digits after the first blank: "HTTP/1.1 404 Not Found" gives 404. A line
        // without a readable number stays at 0 and is not taken for a final status.
        int status = 0;
        if (space != std::string_view::npos) {
            for (std::size_t i = space + 1;
                 i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
                status = status * 10 + (line[i] - '0');
            }
        }
        // Each status line starts a new block, so headers of an interim answer do not mix with
        // those of the final one.
        t->response->headers.clear();
        if (status >= 200) {
            t->response->status = status;
            t->final_status_seen = true;
        }
        return line.size();
    }
    // The first colon splits the line, so a value such as 10:20:30 stays whole. The empty line
    // that closes the headers has no colon and is skipped.
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        t->response->headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                          std::string(trim(line.substr(colon + 1))));
    }
    return line.size();
}

// Relies on on_header having stored the status first, since that decides where the bytes go.
// Returning fewer bytes than were given ends the transfer with a write error, and the flag set
// beforehand tells the reason.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view piece(data, size * count);
    t->last_activity = SteadyClock::now();
    std::string& body = t->response->body;
    // Only a successful answer goes to the sink; an error page is kept for the caller to show.
    if (!t->response->is_success()) {
        // Enough of an error page to tell what went wrong; the rest is not read at all.
        const std::size_t room = t->max_error_body_bytes - body.size();
        // With a limit of 16384 and 16000 bytes kept, a piece of 1000 adds 384 and ends the
        // transfer. A body of exactly the limit is not marked as cut. The body never grows past
        // the limit, so the subtraction for room cannot wrap.
        if (piece.size() > room) {
            body.append(piece.substr(0, room));
            t->response->body_cut = true;
            t->error_body_cut = true;
            return 0;
        }
        body.append(piece);
    } else if (t->request->sink) {
        if (!t->request->sink(piece)) {
            t->local_io_failed = true;
            t->local_io_error = "The receiver of the body refused it";
            return 0;
        }
    } else {
        // Comparing with the room left avoids a sum that could overflow. Unlike an error page, the
        // piece is not kept in part, because the whole request fails with TooLarge.
        if (piece.size() > t->max_body_bytes - body.size()) {
            t->too_large = true;
            return 0;
        }
        body.append(piece);
    }
    return piece.size();
}

size_t on_read_body(char* buffer, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t room = size * count;
    if (t->file_body) {
        const size_t got = std::fread(buffer, 1, room, t->file_body.get());
        // A short read can mean the end of the file or an error. Without this check an error would
        // look like the end of the body, as a return of 0 tells libcurl that there is no more.
        if (got < room && std::ferror(t->file_body.get())) {
            t->local_io_failed = true;
            t->local_io_error = "Failed to read the body file";
            return CURL_READFUNC_ABORT;
        }
        t->body_offset += static_cast<curl_off_t>(got);
        return got;
    }
    const auto offset = static_cast<size_t>(t->body_offset);
    // At the end of the text n is 0, which tells libcurl that the body is complete. The offset
    // never passes the size, because reads add just n and on_seek_body rejects larger positions.
    const size_t n = std::min(room, t->memory_body.size() - offset);
    std::copy_n(t->memory_body.data() + offset, n, buffer);
    t->body_offset += static_cast<curl_off_t>(n);
    return n;
}

// libcurl rewinds the body when it has to send it again on a fresh connection.
int on_seek_body(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    // Only positions from the start and within the body are accepted; a larger one would make the
    // subtraction in on_read_body wrap.
    if (origin != SEEK_SET || offset < 0 || offset > t->body_size) return CURL_SEEKFUNC_FAIL;
    if (t->file_body && std::fseek(t->file_body.get(), static_cast<long>(offset), SEEK_SET) != 0) {
        return CURL_SEEKFUNC_FAIL;
    }
    // Moved only after the file has followed, so the offset and the file position stay in step.
    t->body_offset = offset;
    return CURL_SEEKFUNC_OK;
}

// libcurl calls this after connecting, TLS included, or after picking a connection to reuse, and
// before sending. Until then a time-out counts as a failed connection, and the read limit does not
// run.
int on_connected(void* user, char*, char*, int, int) {
    static_cast<Transfer*>(user)->connected = true;
    return CURL_PREREQFUNC_OK;
}

// libcurl calls this often while data moves and about once a second when idle, so a stop or an
// expired read limit takes effect at the next call, not at once. A non-zero return aborts the
// transfer.
int on_progress(void* user, curl_off_t down_total, curl_off_t down_now, curl_off_t up_total,
                curl_off_t up_now) {
    auto* t = static_cast<Transfer*>(user);
    if (t->request->stop.stop_requested()) {
        t->cancelled = true;
        return 1;
    }
    const auto now = SteadyClock::now();
    // Only a changed count is activity. Repeated calls with equal numbers neither extend the read
    // limit nor bother the request's progress callback.
    if (up_now != t->last_up || down_now != t->last_down) {
        t->last_up = up_now;
        t->last_down = down_now;
        t->last_activity = now;
        if (t->request->progress) {
            if (t->has_body) {
                // libcurl's upload total can still be 0 early on, and the known body size then
                // stands in for it.
                t->request->progress(static_cast<std::uint64_t>(up_now),
                                     static_cast<std::uint64_t>(std::max(up_total, t->body_size)));
            } else {
                t->request->progress(static_cast<std::uint64_t>(down_now),
                                     static_cast<std::uint64_t>(down_total));
            }
        }
    }
    if (!t->read_timeout) return 0;
    // The read limit runs only while the client waits for the server: after connecting and
    // after the whole body has been sent.
    const bool sent = !t->has_body || up_now >= t->body_size;
    if (!t->connected || !sent) return 0;
    if (!t->waiting_since) t->waiting_since = now;
    // The later of the two moments counts. With a limit of 5 s and a connect that took 8 s,
    // last_activity alone would fail the request at the first check; waiting_since starts the
    // count at 8 s. Once data arrives, last_activity moves ahead and the limit applies to each
    // gap.
    const auto since = std::max(t->last_activity, *t->waiting_since);
    if (now - since > *t->read_timeout) {
        t->read_timed_out = true;
        return 1;
    }
    return 0;
}

// Used when no callback left a note of its own. The connect limit and the total limit share one
// libcurl code, so the flags in Transfer tell how far the request had come.
HttpFailure classify(CURLcode rc, const Transfer& t) {
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
            if (!t.connected) return HttpFailure::ConnectFailed;
            // The total limit can also run out while the body is still being sent; that counts as
            // before the status.
            return t.final_status_seen ? HttpFailure::TimedOutReadingBody
                                       : HttpFailure::TimedOutBeforeStatus;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return HttpFailure::InvalidRequest;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CRL_BADFILE:
            return HttpFailure::ConnectFailed;
        case CURLE_ABORTED_BY_CALLBACK:
            return HttpFailure::Cancelled;
        case CURLE_READ_ERROR:
        case CURLE_WRITE_ERROR:
            return HttpFailure::LocalIo;
        // Whatever is not listed, such as a receive error or a body that ends early, counts as a
        // broken connection.
        default:
            return HttpFailure::ConnectionLost;
    }
}

Result<HttpResponse, HttpError> fail(HttpFailure kind, std::string description,
                                     std::optional<int> status = std::nullopt) {
    return make_unexpected(HttpError{kind, std::move(description), status});
}

using HeaderList = std::unique_ptr<curl_slist, CurlListDeleter>;

// The request's headers as libcurl's list. A header that could split the request fails it.
Result<HeaderList, HttpError> header_list_for(const HttpRequest& request) {
    HeaderList list;
    for (const auto& [name, value] : request.headers) {
        if (name.empty() || name.find(':') != std::string::npos || !valid_header_text(name) ||
            !valid_header_text(value)) {
            // The value may be a token: say which header, never what it holds.
            return make_unexpected(HttpError{
                HttpFailure::InvalidRequest,
                fmt::format("Invalid value for header {}", valid_header_text(name) ? name : "?"),
                std::nullopt});
        }
        // "Name;" is libcurl's way of sending a header with an empty value.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        // Appending copies the line and returns the head of the list, or null with the old list
        // left intact. Ownership is therefore given up only after success: releasing earlier would
        // leak the list on failure, and resetting without a release would free the list that
        // `grown` points to.
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (grown == nullptr)
            return make_unexpected(HttpError{HttpFailure::LocalIo, "Out of memory", std::nullopt});
        list.release();
        list.reset(grown);
    }
    return list;
}

// Points the transfer at the request's body, in memory or in a file opened here.
Result<void, HttpError> attach_body(const HttpRequest& request, Transfer& t) {
    // An empty string still counts as a body and is sent with length 0; only the monostate
    // alternative leaves has_body false.
    if (const auto* bytes = std::get_if<std::string>(&request.body)) {
        t.has_body = true;
        t.memory_body = *bytes;
        t.body_size = static_cast<curl_off_t>(bytes->size());
    } else if (const auto* file = std::get_if<HttpFileBody>(&request.body)) {
        t.has_body = true;
        std::error_code ec;
        const auto size = std::filesystem::file_size(file->path, ec);
        // The file is opened only if its size could be read, so a missing file is reported with
        // the system's message from `ec`. Ownership passes to the Transfer, which closes the file
        // when send returns.
        t.file_body.reset(ec ? nullptr : std::fopen(file->path.c_str(), "rb"));
        if (!t.file_body) {
            return make_unexpected(
                HttpError{HttpFailure::LocalIo,
                          fmt::format("Failed to open the body file: {}",
                                      ec ? ec.message() : std::string("cannot open")),
                          std::nullopt});
        }
        t.body_size = static_cast<curl_off_t>(size);
    }
    return {};
}

// Address, method and headers on a handle fresh from the pool.
void set_request_options(CURL* easy, const HttpRequest& request, const std::string& scheme,
                         curl_slist* headers, char* error_buffer) {
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
    // Keeps libcurl from using signals for its time-outs, which would not work with requests
    // running in several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    // Only the scheme the policy accepted, and no redirects (a redirect could lead anywhere).
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, scheme.c_str());
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // libcurl writes into this buffer during the transfer, so it has to live until the handle is
    // reset.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    if (headers != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    const bool has_body = !std::holds_alternative<std::monostate>(request.body);
    if (request.method == "GET" && !has_body) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        // Replaces just the method word. With a body, upload mode would otherwise send PUT, so a
        // POST gets its name here; a GET that has a body takes this path too.
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
}

// The connect limit and the limit on the whole request (the request's own before the client's).
void set_timeouts(CURL* easy, const HttpRequest& request, const HttpClientOptions& options) {
    // Without a connect limit libcurl's own default applies; without a total limit the request has
    // none.
    if (options.connect_timeout) {
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(options.connect_timeout->count()));
    }
    // The request's limit replaces the client's and is not combined with it: 60 s on the request
    // and 30 s on the client give 60000 ms.
    if (const auto total = request.total_timeout ? request.total_timeout : options.total_timeout) {
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(total->count()));
    }
}

// The body to send, and the callbacks that take the answer and watch the transfer.
void set_callbacks(CURL* easy, const HttpRequest& request, Transfer& t) {
    if (t.has_body) {
        // Upload mode sends exactly the given bytes with their Content-Length and adds no
        // Content-Type of its own (POSTFIELDS would add a form type).
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        // The length is set up front from the size that attach_body found, and the _LARGE option
        // takes sizes beyond the range of a 32-bit long.
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, t.body_size);
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &on_read_body);
        curl_easy_setopt(easy, CURLOPT_READDATA, &t);
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &on_seek_body);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, &t);
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    // A streamed download takes the body in large pieces: far fewer reads and callbacks than
    // with the library's 16 KiB default (handles are reused, so the size is set every time).
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, request.sink ? 512L * 1024 : 16L * 1024);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &on_connected);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
    // Progress calls are off by default. Without this line on_progress would not run, and both
    // cancelling and the read limit would stop working.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
}

// Why a transfer that libcurl ended with `rc` failed: what the callbacks saw first, else
// libcurl's own account.
HttpError failure_of(CURLcode rc, const Transfer& t, const HttpResponse& response,
                     const char* error_buffer) {
    // Until a final status has been seen, response.status is just its initial 0, so the error
    // carries no status at all.
    const std::optional<int> status =
        t.final_status_seen ? std::optional<int>(response.status) : std::nullopt;
    // The notes go before `rc`: a body over the limit ends as a write error, which classify would
    // report as LocalIo, and an expired read limit ends as an aborted callback, which it would
    // report as Cancelled.
    if (t.too_large) {
        return {HttpFailure::TooLarge,
                fmt::format("The answer is larger than {} bytes", t.max_body_bytes), status};
    }
    if (t.cancelled) return {HttpFailure::Cancelled, "Request cancelled", status};
    if (t.read_timed_out) {
        return {t.final_status_seen ? HttpFailure::TimedOutReadingBody
                                    : HttpFailure::TimedOutBeforeStatus,
                fmt::format("Operation timed out: no data from the server for {} ms",
                            t.read_timeout->count()),
                status};
    }
    if (t.local_io_failed) return {HttpFailure::LocalIo, t.local_io_error, status};
    // libcurl does not fill the buffer for every failure; its general text for the code is used
    // then.
    std::string description = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
    return {classify(rc, t), std::move(description), status};
}

}  // namespace

// The lock guards the idle list alone. A handle that has been taken out belongs to one request
// until release, so two threads never share one.
struct HttpClient::HandlePool {
    std::mutex mutex;
    std::vector<CURL*> idle;

    // Frees idle handles only, so the client must outlive the send calls that still hold one.
    ~HandlePool() {
        for (CURL* h : idle) curl_easy_cleanup(h);
    }
    CURL* acquire() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                // The handle returned last is taken first, as its connection is the most likely to
                // be still open.
                CURL* h = idle.back();
                idle.pop_back();
                return h;
            }
        }
        // Runs outside the lock so that creating a handle does not hold up other requests. The
        // result can be null, which send checks.
        return curl_easy_init();
    }
    // Idle handles keep their connections open for the next request.
    void release(CURL* h) {
        // Drops every option, with its pointers to the finished call's Transfer, header list and
        // error buffer, but keeps live connections.
        curl_easy_reset(h);
        std::lock_guard lock(mutex);
        // Ten requests at once use ten handles; eight are kept afterwards, and the other two are
        // freed along with their connections.
        if (idle.size() < 8) {
            idle.push_back(h);
            return;
        }
        curl_easy_cleanup(h);
    }
};

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (ascii_iequals(key, name)) return value;
    }
    return std::nullopt;
}

std::string HttpResponse::status_text() const {
    return status_with_reason(status);
}

// The pool starts empty, so no handle exists before libcurl's global set-up has run.
HttpClient::HttpClient(HttpClientOptions options)
    : options_(options), pool_(std::make_unique<HandlePool>()) {
    ensure_curl_initialised();
}
// Defined here, where HandlePool is complete, because unique_ptr needs the full type to delete it.
// Moving hands over the pool, so a moved-from client must not send until it is assigned a new one.
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

// All checks that need no handle come first, so their early returns have none to give back and
// nothing has been sent.
Result<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) const {
    if (request.stop.stop_requested()) return fail(HttpFailure::Cancelled, "Request cancelled");
    auto checked = check_url_policy(request.url);
    if (!checked) return fail(HttpFailure::InvalidRequest, checked.error());
    auto header_list = header_list_for(request);
    if (!header_list) return make_unexpected(std::move(header_list.error()));

    HttpResponse response;
    Transfer t;
    t.request = &request;
    t.response = &response;
    t.read_timeout = options_.read_timeout;
    t.max_body_bytes = options_.max_body_bytes;
    t.max_error_body_bytes = options_.max_error_body_bytes;
    if (auto attached = attach_body(request, t); !attached)
        return make_unexpected(std::move(attached.error()));

    CURL* easy = pool_->acquire();
    if (easy == nullptr)
        return fail(HttpFailure::ConnectFailed, "Failed to create a web client handle");
    // Zeroed so that failure_of can tell whether libcurl wrote a message.
    char error_buffer[CURL_ERROR_SIZE] = {0};
    set_request_options(easy, request, checked->scheme, header_list->get(), error_buffer);
    set_timeouts(easy, request, options_);
    set_callbacks(easy, request, t);
    const CURLcode rc = curl_easy_perform(easy);
    // Given back before the result is looked at, so every return below leaves the pool in order,
    // and while the objects its options point to still exist.
    pool_->release(easy);

    // An answer such as 404 also ends with CURLE_OK and is returned as a response; callers tell it
    // apart by its status.
    if (rc == CURLE_OK) return response;
    // The client itself stopped reading a long error page: the answer is what was kept.
    if (t.error_body_cut) return response;
    return make_unexpected(failure_of(rc, t, response, error_buffer));
}

// The switch names each failure kind and has no default, so a compiler can warn when a new kind is
// left out; the last return serves values outside the enum.
std::string_view to_string(HttpFailure kind) {
    switch (kind) {
        case HttpFailure::InvalidRequest:
            return "invalid request";
        case HttpFailure::ConnectFailed:
            return "connection failed";
        case HttpFailure::TimedOutBeforeStatus:
            return "timed out before the status";
        case HttpFailure::TimedOutReadingBody:
            return "timed out reading the body";
        case HttpFailure::ConnectionLost:
            return "connection lost";
        case HttpFailure::Cancelled:
            return "cancelled";
        case HttpFailure::LocalIo:
            return "local input/output";
        case HttpFailure::TooLarge:
            return "answer too large";
    }
    return "unknown";
}

}  // namespace quorvy
