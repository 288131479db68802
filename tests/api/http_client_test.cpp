// The web client over libcurl against a local server on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/local_server.h"
#include "services/http_client.h"
#include "services/http_status.h"
#include "services/url_policy.h"
#include "test_support/temp_dir.h"
#include "utils/logger.h"

namespace quorvy {
namespace {

using namespace std::chrono_literals;

// A port that was free a moment ago: nothing listens there.
int unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed struct leaves the port at 0, which makes bind pick a free one; getsockname then
    // writes the chosen port back into the same struct.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // The port is stored in network byte order. Without the conversion, 8080 (0x1F90) would come
    // out as 36895 (0x901F) on a little-endian machine.
    return ntohs(addr.sin_port);
}

// Googletest builds a new fixture for each test, so server, counters and blob start fresh. Routes
// and blob_ are complete before the server thread starts, and handlers only read blob_, so it
// needs no lock. The counters are atomic because server threads raise them while the test thread
// reads them.
class HttpClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto& s = server_.server();
        // Counted before any handler runs: the logger would only run once the answer has been
        // sent, after the client may already have looked at the count.
        s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            ++hits_;
            if (req.path == "/echo") ++echo_hits_;
            // Unhandled lets the server go on to the matching route; Handled would end the request
            // here, before its handler ran.
            return httplib::Server::HandlerResponse::Unhandled;
        });
        // The handler reflects the request in its answer: method, content type and secret come
        // back as headers and the body as it came. X-Status picks the status, with 200 as the
        // default. A request without Content-Type gets an empty X-Got-Type, since get_header_value
        // answers an empty string for an absent header.
        auto echo = [](const httplib::Request& req, httplib::Response& res) {
            res.status =
                req.has_header("X-Status") ? std::stoi(req.get_header_value("X-Status")) : 200;
            res.set_header("X-Method", req.method);
            res.set_header("X-Got-Type", req.get_header_value("Content-Type"));
            res.set_header("X-Got-Secret", req.get_header_value("X-Secret"));
            res.set_content(req.body, "text/plain");
        };
        s.Get("/echo", echo);
        s.Post("/echo", echo);
        s.Put("/echo", echo);
        s.Patch("/echo", echo);
        s.Delete("/echo", echo);
        s.Get("/redirect",
              [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo"); });
        s.Get("/stall-before-status", [this](const httplib::Request&, httplib::Response& res) {
            // The hold of 5 s is longer than the 3 s and 4 s the tests allow for a request, so a
            // client that just waited for the late answer would fail them.
            server_.wait_for_release(5s);
            res.set_content("late", "text/plain");
        });
        s.Get("/stall-in-body", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain",
                                             [this](size_t offset, httplib::DataSink& sink) {
                                                 // The first call, at offset 0, sends four bytes, so
                                                 // the client has the 200 status and part of the
                                                 // body. The next call comes with offset 4 and
                                                 // stalls, which places the timeout inside the body.
                                                 if (offset == 0) return sink.write("part", 4);
                                                 server_.wait_for_release(5s);
                                                 return false;
                                             });
        });
        s.Get("/short-body", [](const httplib::Request&, httplib::Response& res) {
            // The length of 100 is announced in the headers, so the client can tell that a body
            // ending after 10 bytes is incomplete.
            res.set_content_provider(100, "text/plain",
                                     [](size_t, size_t, httplib::DataSink& sink) {
                                         sink.write("only ten..", 10);
                                         return false;  // drops the connection 90 bytes short
                                     });
        });
        s.Get("/blob", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(blob_, "application/octet-stream");
        });
        s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("nope", "text/plain");
        });
        s.Get("/huge-error", [](const httplib::Request&, httplib::Response& res) {
            res.status = 502;
            res.set_content(std::string(10 * 1024 * 1024, 'e'), "text/html");
        });
        blob_.resize(300'000);
        // The pattern repeats every 251 bytes, a prime, so it does not line up with buffers sized
        // in powers of two, and a lost, doubled or swapped block changes the content. For example,
        // byte 36 is 252 % 251 = 1.
        for (std::size_t i = 0; i < blob_.size(); ++i) blob_[i] = static_cast<char>(i * 7 % 251);
        // The server starts last, once every route and the blob are in place.
        server_.start();
    }

    test::LocalServer server_;
    std::atomic<int> hits_{0};
    std::atomic<int> echo_hits_{0};
    std::string blob_;
};

TEST_F(HttpClientTest, SendsEachMethodWithHeadersAndBodyAndReadsTheAnswer) {
    std::ostringstream log_text;
    auto capture = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text);
    // From here on, what reaches the process log is also written to log_text, so the final check
    // can search it for the secret header value.
    process_log_sink()->add_sink(capture);

    HttpClient client;
    struct Case {
        std::string method;
        std::optional<std::string> body;
    };
    // A missing body and an empty one are different cases: PUT carries a body of zero bytes and
    // still gets a Content-Type, while GET and DELETE have no body and no type.
    for (const Case& c : {Case{"GET", {}}, Case{"POST", R"({"a":1})"}, Case{"PATCH", "{}"},
                          Case{"PUT", ""}, Case{"DELETE", {}}}) {
        SCOPED_TRACE(c.method);
        HttpRequest request;
        request.method = c.method;
        request.url = server_.url("/echo");
        // The status 201 differs from the handler's default of 200, so seeing it proves that the
        // header arrived and that the answer's own status is reported.
        request.headers = {{"X-Secret", "s3cr3t-value"}, {"X-Status", "201"}};
        if (c.body) {
            request.body = *c.body;
            request.headers.emplace_back("Content-Type", "application/json");
        }
        auto response = client.send(request);
        ASSERT_TRUE(response) << response.error().description;
        EXPECT_EQ(response->status, 201);
        EXPECT_EQ(response->status_text(), "201 Created");
        // The names are asked for in another case than the server set them, so header() has to
        // ignore case.
        EXPECT_EQ(response->header("x-method"), c.method);
        EXPECT_EQ(response->header("X-GOT-SECRET"), "s3cr3t-value");
        // Without a body the echoed type must be empty, which also shows that the client adds no
        // Content-Type of its own.
        EXPECT_EQ(response->header("x-got-type"), c.body ? "application/json" : "");
        EXPECT_EQ(response->body, c.body.value_or(""));
    }
    process_log_sink()->remove_sink(capture);
    EXPECT_EQ(log_text.str().find("s3cr3t-value"), std::string::npos);
}

TEST_F(HttpClientTest, RefusesAddressesOutsideThePolicyBeforeConnecting) {
    struct Case {
        std::string url;
        bool allowed;
    };
    // The table allows https for a public host but plain http only for this machine: 127.x.x.x,
    // localhost and [::1]. The host counts as a whole, so 127.0.0.1.example.com is refused
    // although it begins like a loopback address.
    const Case cases[] = {
        {"https://api.example.com/v2/x?sig=1", true},
        {"HTTPS://api.example.com/", true},
        {"http://127.0.0.1:8080/x", true},
        {"http://127.9.9.9/x", true},
        {"http://localhost:1/x", true},
        {"http://[::1]:1/x", true},
        {"http://example.com/x", false},
        {"http://10.0.0.1/x", false},
        {"http://127.0.0.1.example.com/x", false},
        {"http://[::2]/x", false},
        {"file:///etc/passwd", false},
        {"ftp://127.0.0.1/x", false},
        {"gopher://127.0.0.1/x", false},
        {"not an address", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto checked = check_url_policy(c.url);
        EXPECT_EQ(checked.has_value(), c.allowed);
        // Only refused addresses are handed to send(), which must give the same verdict as
        // check_url_policy. The allowed ones are not sent, so the test needs no outside host.
        if (!c.allowed) {
            HttpRequest request;
            request.url = c.url;
            auto response = HttpClient().send(request);
            ASSERT_FALSE(response);
            EXPECT_EQ(response.error().kind, HttpFailure::InvalidRequest);
        }
    }
    // A refused scheme is refused even when its server is reachable.
    auto to_ftp = HttpClient().send(
        HttpRequest{"GET", "ftp" + server_.url("/echo").substr(4), {}, {}, {}, {}, {}, {}});
    // The address is the server's own with "http" cut off by substr(4) and "ftp" put in front, so
    // it names a port that really answers.
    ASSERT_FALSE(to_ftp);
    EXPECT_EQ(to_ftp.error().kind, HttpFailure::InvalidRequest);
    EXPECT_EQ(hits_.load(), 0);
}

TEST_F(HttpClientTest, DoesNotFollowRedirects) {
    HttpRequest request;
    request.url = server_.url("/redirect");
    auto response = HttpClient().send(request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 302);
    // One hit is the /redirect request itself; following it to /echo would make two.
    EXPECT_EQ(hits_.load(), 1);
}

// The rows separate failures before the status line, which carry no status, from failures in the
// body, which keep the 200 already received. In the options the second value is the total limit
// and the third the read limit, and each is tried in both phases.
TEST_F(HttpClientTest, TellsTheWaysOfFailingApart) {
    const int closed_port = unused_port();

    struct Case {
        const char* name;
        std::string url;
        HttpClientOptions options;
        HttpFailure kind;
        std::optional<int> status;
        // The default lets rows without headers leave this field out; only the last row sets it.
        HttpHeaders headers = {};
    };
    const Case cases[] = {
        {"nothing listens",
         "http://127.0.0.1:" + std::to_string(closed_port) + "/",
         {},
         HttpFailure::ConnectFailed,
         std::nullopt},
        {"total limit before the status",
         server_.url("/stall-before-status"),
         {{}, 300ms, {}},
         HttpFailure::TimedOutBeforeStatus,
         std::nullopt},
        {"read limit before the status",
         server_.url("/stall-before-status"),
         {{}, {}, 300ms},
         HttpFailure::TimedOutBeforeStatus,
         std::nullopt},
        {"total limit in the body",
         server_.url("/stall-in-body"),
         {{}, 500ms, {}},
         HttpFailure::TimedOutReadingBody,
         200},
        {"read limit in the body",
         server_.url("/stall-in-body"),
         {{}, {}, 300ms},
         HttpFailure::TimedOutReadingBody,
         200},
        {"connection dropped in the body",
         server_.url("/short-body"),
         {},
         HttpFailure::ConnectionLost,
         200},
        {"header value with a line break",
         server_.url("/echo"),
         {},
         HttpFailure::InvalidRequest,
         std::nullopt,
         {{"Authorization", "Bearer a\r\nX-Evil: 1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest request;
        request.url = c.url;
        request.headers = c.headers;
        const auto started = std::chrono::steady_clock::now();
        auto response = HttpClient(c.options).send(request);
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind, c.kind) << response.error().description;
        EXPECT_EQ(response.error().status, c.status);
        EXPECT_FALSE(response.error().description.empty());
        // The error text must not repeat the header value, since that can hold a credential.
        EXPECT_EQ(response.error().description.find("Bearer"), std::string::npos);
        // The bound lies under the 5 s hold of the stalling handlers, so the client's own limit
        // has to end the request.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    }
}

TEST_F(HttpClientTest, StopTokenCancelsARequest) {
    std::stop_source stop;
    HttpRequest request;
    request.url = server_.url("/stall-before-status");
    request.stop = stop.get_token();
    // The delay gives the request time to reach the stalled handler, so the stop hits a transfer
    // in progress. The thread is declared after stop and therefore joined before stop is
    // destroyed.
    std::jthread canceller([&stop] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    auto response = HttpClient().send(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpFailure::Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

    // Already stopped: nothing goes out.
    request.url = server_.url("/echo");
    // The request still carries the same token, which stays stopped once a stop was requested.
    auto again = HttpClient().send(request);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, HttpFailure::Cancelled);
    // The pause gives a request sent by mistake time to be counted. The check uses echo_hits_
    // because hits_ may already include the stalled request.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(echo_hits_.load(), 0);
}

TEST_F(HttpClientTest, StreamsAFileBodyAndASinkWithProgress) {
    TempDir dir;
    const auto file = dir.path() / "upload.bin";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the upload reads it.
    std::ofstream(file, std::ios::binary) << blob_;

    HttpClient client;
    HttpRequest put;
    put.method = "PUT";
    put.url = server_.url("/echo");
    put.body = HttpFileBody{file};
    std::uint64_t last_done = 0, last_total = 0;
    bool monotonic = true;
    // The callback notes whether the count ever falls and keeps the last pair, which has to end at
    // 300,000 of 300,000.
    put.progress = [&](std::uint64_t done, std::uint64_t total) {
        monotonic = monotonic && done >= last_done;
        last_done = done;
        last_total = total;
    };
    auto echoed = client.send(put);
    ASSERT_TRUE(echoed) << echoed.error().description;
    EXPECT_EQ(echoed->body, blob_);
    EXPECT_TRUE(monotonic);
    EXPECT_EQ(last_done, blob_.size());
    EXPECT_EQ(last_total, blob_.size());

    std::string received;
    HttpRequest get;
    get.url = server_.url("/blob");
    // Pieces are appended in the order they come, and returning true asks for more. With a sink in
    // use the response's own body stays empty.
    get.sink = [&](std::string_view piece) {
        received.append(piece);
        return true;
    };
    auto downloaded = client.send(get);
    ASSERT_TRUE(downloaded);
    EXPECT_EQ(received, blob_);
    EXPECT_TRUE(downloaded->body.empty());

    // An error page stays with the answer instead of reaching the sink.
    received.clear();
    // The sink is still set on this request, so the 404 status alone decides that the text goes
    // into the response body.
    get.url = server_.url("/missing");
    auto missing = client.send(get);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status_text(), "404 Not Found");
    EXPECT_EQ(missing->body, "nope");
    EXPECT_TRUE(received.empty());

    // A sink that refuses ends the transfer.
    get.url = server_.url("/blob");
    get.sink = [](std::string_view) { return false; };
    auto refused = client.send(get);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpFailure::LocalIo);

    // A body file that cannot be opened is reported as LocalIo, the same kind as a sink that
    // refuses, and not as a network failure.
    put.body = HttpFileBody{dir.path() / "absent.bin"};
    auto unreadable = client.send(put);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind, HttpFailure::LocalIo);
}

// A body is kept in memory only up to a bound: a successful one past it fails the request, of a
// failed one the first bytes are kept and the rest is not read.
TEST_F(HttpClientTest, KeepsBoundedBodies) {
    struct Case {
        const char* name;
        std::string path;
        std::size_t max_body;
        std::size_t max_error_body;
        std::optional<HttpFailure> failure;
        std::size_t kept;
        bool cut;
    };
    // The bounds are inclusive: the blob of 300,000 bytes passes at 300,000 and fails at 299,999,
    // and the four bytes of "nope" fit an error bound of 4 uncut. Error pages follow their own
    // bound, so the last row keeps 16,384 bytes although max_body is 10.
    const Case cases[] = {
        {"body within the bound", "/blob", 300'000, 10, std::nullopt, 300'000, false},
        {"body past the bound", "/blob", 299'999, 10, HttpFailure::TooLarge, 0, false},
        {"error page within the bound", "/missing", 10, 4, std::nullopt, 4, false},
        {"huge error page", "/huge-error", 10, 16 * 1024, std::nullopt, 16 * 1024, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpClientOptions options;
        options.max_body_bytes = c.max_body;
        options.max_error_body_bytes = c.max_error_body;
        HttpRequest request;
        request.url = server_.url(c.path);
        auto response = HttpClient(options).send(request);
        if (c.failure) {
            ASSERT_FALSE(response);
            EXPECT_EQ(response.error().kind, *c.failure);
            // The status was already read when the body passed the bound, so the error still
            // carries it.
            EXPECT_EQ(response.error().status, 200);
            continue;
        }
        ASSERT_TRUE(response) << response.error().description;
        EXPECT_EQ(response->body.size(), c.kept);
        EXPECT_EQ(response->body_cut, c.cut);
    }
    // The defaults keep a service's error envelope whole but not a page of megabytes.
    HttpRequest request;
    request.url = server_.url("/huge-error");
    auto response = HttpClient().send(request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 502);
    // The expected length comes from default-made options, so the check follows a changed default
    // as long as that stays under the 10 MiB page.
    EXPECT_EQ(response->body, std::string(HttpClientOptions().max_error_body_bytes, 'e'));
}

TEST_F(HttpClientTest, OneClientServesManyThreads) {
    HttpClient client;
    std::atomic<int> good{0};
    {
        // The inner scope joins all threads when the vector is destroyed, so the count is final
        // before it is compared.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t) {
            // The loop variable t is copied because it changes while the threads run; client and
            // good are shared by reference and outlive them.
            threads.emplace_back([&, t] {
                for (int i = 0; i < 10; ++i) {
                    HttpRequest request{"POST", server_.url("/echo"), {}, {}, {}, {}, {}, {}};
                    // Each request has its own body, such as 307 for thread 3 and round 7, so an
                    // answer delivered to the wrong thread would not be counted.
                    request.body = std::to_string(t * 100 + i);
                    auto response = client.send(request);
                    if (response && response->body == std::to_string(t * 100 + i)) ++good;
                }
            });
        }
    }
    EXPECT_EQ(good.load(), 80);
}

// An unknown code gives an empty phrase from reason_phrase, and status_text() puts a placeholder
// in its place, as 599 shows.
TEST(HttpStatus, ReasonPhrases) {
    HttpResponse r;
    r.status = 500;
    EXPECT_EQ(r.status_text(), "500 Internal Server Error");
    r.status = 599;
    EXPECT_EQ(r.status_text(), "599 <unknown status code>");
    // The ends of the table, codes beside the gaps in it, and codes outside it.
    const std::pair<int, std::string_view> cases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {226, "IM Used"},
        {305, "Use Proxy"},
        {306, ""},
        {307, "Temporary Redirect"},
        {418, "I'm a teapot"},
        {419, ""},
        {451, "Unavailable For Legal Reasons"},
        {509, ""},
        {511, "Network Authentication Required"},
        {512, ""},
        {99, ""},
        {0, ""},
        {-404, ""},
    };
    for (const auto& [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

}  // namespace
}  // namespace quorvy
