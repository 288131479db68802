// Uploads and downloads through pre-signed storage addresses, against local servers.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "api/local_server.h"
#include "api/raw_http_server.h"
#include "services/transfer_client.h"
#include "test_support/temp_dir.h"

namespace quorvy {
namespace {

using namespace std::chrono_literals;

// The limit is 120 s plus one second for each full 51200 bytes: 51199 bytes add nothing, and
// 10485760 / 51200 = 204.8 adds 204, which gives 324 s.
TEST(UploadTimeLimit, GrowsOneSecondPerWhole51200Bytes) {
    const std::pair<std::uint64_t, std::chrono::seconds> cases[] = {
        {0, 120s}, {51'199, 120s}, {51'200, 121s}, {102'399, 121s}, {10'485'760, 324s}};
    for (const auto& [size, limit] : cases) {
        SCOPED_TRACE(size);
        EXPECT_EQ(upload_time_limit(size), limit);
    }
}

TEST(UploadContentType, TakesTheAnswersTextElseTheFilesType) {
    EXPECT_EQ(upload_content_type(nlohmann::json{{"contentType", "image/png"}}, "application/pdf"),
              "image/png");
    // A contentType that is absent, a number or null, and an answer that is itself null rather
    // than an object, all fall back to the file's type.
    for (const auto& data : {nlohmann::json::object(), nlohmann::json{{"contentType", 5}},
                             nlohmann::json{{"contentType", nullptr}}, nlohmann::json()}) {
        SCOPED_TRACE(data.dump());
        EXPECT_EQ(upload_content_type(data, "application/pdf"), "application/pdf");
    }
}

// Runs a local server whose /put and /get routes take the status from the last path segment, and
// keeps their requests so that a test can check what the client really sent.
class TransferClientTest : public ::testing::Test {
  protected:
    struct Received {
        std::string method, path, body;
        httplib::Headers headers;
    };

    void SetUp() override {
        auto& s = server_.server();
        auto record = [this](const httplib::Request& req, httplib::Response& res) {
            {
                // Handlers run on the server's threads while the test reads received_, so both
                // sides take the mutex.
                std::lock_guard lock(mutex_);
                received_.push_back({req.method, req.path, req.body, req.headers});
            }
            // For /put/403 this reads the text after the last slash, 403; the routes admit digits
            // only there, so stoi has a number to read.
            res.status = std::stoi(req.path.substr(req.path.rfind('/') + 1));
            if (req.method == "GET" && res.status != 204) {
                res.set_content("file bytes " + req.path, "application/octet-stream");
            }
            if (res.status == 403)
                res.set_content("<Error>AccessDenied</Error>", "application/xml");
        };
        s.Put(R"(/put/\d+)", record);
        s.Get(R"(/get/\d+)", record);
        s.Put("/silent", [this](const httplib::Request&, httplib::Response& res) {
            server_.wait_for_release(5s);
            res.status = 200;
        });
        s.Get("/stall-in-body", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream",
                                             [this](size_t offset, httplib::DataSink& sink) {
                                                 // The first call, at offset 0, delivers four bytes;
                                                 // the next has offset 4 and blocks. The client thus
                                                 // already has the headers and part of the body when
                                                 // the silence begins, which is what sets ReadBody
                                                 // apart from Transport.
                                                 if (offset == 0) return sink.write("part", 4);
                                                 server_.wait_for_release(5s);
                                                 return false;
                                             });
        });
        server_.start();
    }

    std::vector<Received> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

    test::LocalServer server_;
    std::mutex mutex_;
    std::vector<Received> received_;
};

TEST_F(TransferClientTest, UploadsTheWholeBodyWithStorageHeadersAndNoSessionToken) {
    const auto client = build_transfer_client();
    struct Case {
        std::string path;
        std::string body;
        bool ok;
    };
    const Case cases[] = {{"/put/200", "", true},
                          {"/put/201", "%PDF-1.7 bytes", true},
                          {"/put/204", std::string(70'000, 'x'), true},
                          {"/put/403", "denied", false},
                          {"/put/500", "boom", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto result = client.upload(server_.url(c.path), c.body, "application/pdf");
        EXPECT_EQ(result.has_value(), c.ok);
        // The handler records the request before it answers, and the uploads run one after
        // another, so the last entry belongs to this case.
        const auto got = received().back();
        EXPECT_EQ(got.method, "PUT");
        EXPECT_EQ(got.body, c.body);
        EXPECT_EQ(got.headers.find("Content-Type")->second, "application/pdf");
        EXPECT_EQ(got.headers.find("x-amz-server-side-encryption")->second, "aws:kms");
        EXPECT_EQ(got.headers.count("Authorization"), 0u);
        EXPECT_EQ(got.headers.count("x-desktop-secret"), 0u);
    }
    // The server's answer has an XML body, yet the error text is the status code and its reason
    // alone.
    auto denied = client.upload(server_.url("/put/403"), "x", "text/plain");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().kind, TransferFailure::Status);
    EXPECT_EQ(denied.error().text(), "403 Forbidden");

    TempDir dir;
    const auto file = dir.path() / "scan.pdf";
    std::ofstream(file, std::ios::binary) << "streamed from disk";
    // The callback keeps the last count it was given, which must end at the file's 18 bytes.
    std::uint64_t done = 0;
    auto streamed = client.upload_file(server_.url("/put/200"), file, "application/pdf",
                                       {{}, [&](std::uint64_t d, std::uint64_t) { done = d; }});
    ASSERT_TRUE(streamed) << streamed.error().text();
    EXPECT_EQ(received().back().body, "streamed from disk");
    EXPECT_EQ(done, 18u);
    auto missing = client.upload_file(server_.url("/put/200"), dir.path() / "gone.pdf", "x/y");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, TransferFailure::LocalFile);
}

TEST_F(TransferClientTest, DownloadsTheWholeBodyOrSaysWhyNot) {
    TransferSettings quick;
    quick.read_timeout = 300ms;
    const auto client = build_transfer_client(quick);

    auto ok = client.download(server_.url("/get/200"));
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(*ok, "file bytes /get/200");
    EXPECT_EQ(received().back().headers.count("Authorization"), 0u);
    EXPECT_EQ(received().back().headers.count("x-desktop-secret"), 0u);
    auto created = client.download(server_.url("/get/201"));
    ASSERT_TRUE(created);
    auto empty = client.download(server_.url("/get/204"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");

    struct Case {
        std::string url;
        TransferFailure kind;
        std::string text;  // "" when only the kind matters
    };
    // The stalled body fails after a good status, hence ReadBody; the last two addresses do not
    // lead to the local server and give Transport. The wording of these three is left open and
    // only has to be non-empty.
    const Case cases[] = {
        {server_.url("/get/403"), TransferFailure::Status, "403 Forbidden"},
        {server_.url("/get/404"), TransferFailure::Status, "404 Not Found"},
        {server_.url("/stall-in-body"), TransferFailure::ReadBody, ""},
        {"file:///etc/passwd", TransferFailure::Transport, ""},
        {"http://storage.example.com/obj", TransferFailure::Transport, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto r = client.download(c.url);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind) << r.error().text();
        if (!c.text.empty()) {
            EXPECT_EQ(r.error().text(), c.text);
        }
        EXPECT_FALSE(r.error().text().empty());
    }

    // The stop is requested before the call and the address is one that succeeded above, so the
    // token alone explains the failure.
    std::stop_source stop;
    stop.request_stop();
    auto cancelled = client.download(server_.url("/get/200"), {stop.get_token(), {}});
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, TransferFailure::Cancelled);
}

TEST_F(TransferClientTest, ReadLimitEndsAHostThatSendsNothingLongBeforeTheUploadLimit) {
    TransferSettings quick;
    quick.read_timeout = 300ms;  // the upload limit stays at its 120 s default
    const auto started = std::chrono::steady_clock::now();
    auto r = build_transfer_client(quick).upload(server_.url("/silent"), "bytes", "text/plain");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, TransferFailure::Transport);
    // The bound equals the handler's own wait, so an upload that ended only when the server
    // answered would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(TransferClientSending, ReadLimitNeverBoundsSendingButTheUploadLimitDoes) {
    // 16 MiB cannot sit in the socket buffers, so the client's sending stalls in the pause.
    const std::string body(16u << 20, 'b');
    TransferSettings quick;
    quick.read_timeout = 300ms;
    {
        // The 1500 ms pause is five times the read limit, so the upload succeeds only if stalled
        // sending does not count against it. The 16777216 bytes hold 327 whole steps of 51200, so
        // the default upload limit of 447 s is far away.
        test::SlowReadingServer server(64 * 1024, 1500ms);
        auto r = build_transfer_client(quick).upload(server.url("/obj"), body, "video/mp4");
        ASSERT_TRUE(r) << r.error().text();
        // The server answers after its read loop, so the count is final once the upload has
        // returned.
        EXPECT_EQ(server.body_bytes_read(), body.size());
    }
    {
        quick.upload_base_limit = 700ms;
        // A step of 0 keeps the limit at 700 ms whatever the size; the body's 327 steps would
        // otherwise lengthen it.
        quick.upload_limit_step = 0ms;
        test::SlowReadingServer server(64 * 1024, 2000ms);
        const auto started = std::chrono::steady_clock::now();
        auto r = build_transfer_client(quick).upload(server.url("/obj"), body, "video/mp4");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, TransferFailure::Transport);
        // 1800 ms lies between the 700 ms limit and the 2000 ms pause, so passing means the client
        // gave up while the server was still asleep. The server's destructor waits out the rest of
        // the pause, but only after this measurement.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1800ms);
    }
}

}  // namespace
}  // namespace quorvy
