// The new-file upload sequence and the contact list: against the dev service for the real
// routing and storage, against a scripted service for answers the dev service never gives.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "capture/upload.h"
#include "capture_support.h"
#include "rest/rest_support.h"
#include "utils/mime_type.h"

namespace quorvy::capture_test {
namespace {

using capture::FileUploadRequest;
using capture::ScannedFile;
namespace fs = std::filesystem;
using nlohmann::json;

using UploadTest = CaptureTest;

// The fixed order is: ask for an upload address, PUT the bytes there, then confirm. The id comes
// from the confirmation, and the dev service must return the same bytes under it, so one lookup
// checks all three steps together.
TEST_F(UploadTest, UploadsThroughTheStorageAddressAndConfirms) {
    const auto file = dir.path() / "Invoice.PDF";
    // These are 16 bytes (8 for the header, a space, 7 for the word), against the 3 claimed below.
    // Changing the text means changing both size checks.
    write_file(file, "%PDF-1.4 invoice");
    // The caller's size is stale: the number of bytes read is sent.
    const ScannedFile scanned{"Invoice.PDF", file.string(), 3, "application/pdf"};
    auto id = capture::upload_new_file(*state->api_client, scanned, std::nullopt,
                                       std::string("contact-jane"), std::nullopt);
    ASSERT_TRUE(id) << id.error();
    // "unknown" is what a successful upload returns when the confirmation has no usable id, so
    // success alone does not prove that an id was read.
    EXPECT_NE(*id, "unknown");
    EXPECT_EQ(service->file_content(*id), "%PDF-1.4 invoice");

    const auto asked = bodies("POST", "/v2/desktop/files/upload-url");
    ASSERT_EQ(asked.size(), 1u);
    // Comparing the whole dumped body also catches extra fields, such as an absent owner sent as
    // null. The json type sorts its keys, so the order in which the sender adds them does not
    // matter.
    EXPECT_EQ(
        asked[0].dump(),
        R"({"contactId":"contact-jane","mimeType":"application/pdf","name":"Invoice.PDF","size":16})");
    const auto confirmed = bodies("POST", "/v2/desktop/files/confirm-upload");
    ASSERT_EQ(confirmed.size(), 1u);
    EXPECT_EQ(confirmed[0]["size"], 16);
    EXPECT_TRUE(confirmed[0].contains("s3Key"));
    for (const auto& r : service->requests()) {
        if (r.method != "PUT") continue;
        EXPECT_EQ(r.header("x-amz-server-side-encryption"), "aws:kms");
        EXPECT_EQ(r.header("content-type"), "application/pdf");
        // The access token belongs to the service and must not travel to the storage address.
        // nullopt means the header is absent, not merely empty.
        EXPECT_EQ(r.header("authorization"), std::nullopt);
    }
}

TEST_F(UploadTest, FailuresNameTheirStep) {
    const auto file = dir.path() / "a.pdf";
    write_file(file, "x");
    const ScannedFile scanned{"a.pdf", file.string(), 1, "application/pdf"};
    // Each call runs the sequence from the start. A fault has to be used up by one request: the
    // 403 case only reaches its PUT because the earlier 404 no longer applies.
    auto upload = [&] {
        return capture::upload_new_file(*state->api_client, scanned, std::nullopt, std::nullopt,
                                        std::nullopt);
    };

    const ScannedFile missing{"gone.pdf", (dir.path() / "gone.pdf").string(), 1, "application/pdf"};
    auto unread = capture::upload_new_file(*state->api_client, missing, std::nullopt, std::nullopt,
                                           std::nullopt);
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error(), "Failed to read file gone.pdf: No such file or directory");

    service->add_fault(fault("POST", "/v2/desktop/files/upload-url", 404));
    EXPECT_EQ(upload().error(), "Failed to get upload URL: Not found");

    // The service picks the storage path, so the fault matches any PUT.
    service->add_fault(fault("PUT", "*", 403));
    EXPECT_EQ(upload().error(), "S3 upload failed with status: 403 Forbidden");

    service->add_fault(fault("POST", "/v2/desktop/files/confirm-upload", 500));
    auto unconfirmed = upload();
    ASSERT_FALSE(unconfirmed);
    // rfind with position 0 is a starts-with test; whatever follows the prefix is left open.
    EXPECT_EQ(unconfirmed.error().rfind("Failed to confirm upload: Server error", 0), 0u)
        << unconfirmed.error();
}

// Only a regular file is read, through no link; anything else fails before the service is
// asked, and the file stays where it was (print and scan delete only after a success).
TEST_F(UploadTest, OnlyARegularFileIsSentNeverALinkAFolderOrAPipe) {
    const auto outside = dir.path() / "outside.txt";
    write_file(outside, "not in the print folder");
    const auto folder = dir.path() / "folder.pdf";
    fs::create_directory(folder);
    const auto link = dir.path() / "link.pdf";
    fs::create_symlink(outside, link);
    const auto pipe = dir.path() / "pipe.pdf";
    // Opening a pipe for reading normally blocks until a writer appears, which is why the uploads
    // below run on their own thread with a time limit.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

    // The link points to a readable regular file, so following it would succeed and send the
    // outside text. Its error must therefore come from the link itself.
    const std::pair<fs::path, std::string> cases[] = {
        {folder, "Failed to read file folder.pdf: Is a directory"},
        {link, "Failed to read file link.pdf: is a symbolic link"},
        {pipe, "Failed to read file metadata: Operation not supported"},  // its size
    };
    for (const auto& [path, text] : cases) {
        SCOPED_TRACE(path.string());
        const FileUploadRequest request{path.string(), path.filename().string(),
                                        std::string("contact-jane"), std::nullopt, std::nullopt};
        auto sent = std::async(std::launch::async, [&, request] {
            return capture::upload_requested_file(*state->api_client, request, "application/pdf");
        });
        // A plain get() would hang the whole run here. Opening the pipe for writing releases a
        // blocked reader, and closing it gives that reader end of file. With O_NONBLOCK the open
        // fails at once if nobody is reading, so the test cannot get stuck itself.
        if (sent.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Free an upload stuck opening the pipe, then fail.
            const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
            ADD_FAILURE() << "the upload waited on the entry";
        }
        auto id = sent.get();
        ASSERT_FALSE(id) << "uploaded as " << *id;
        EXPECT_EQ(id.error(), text);
        // symlink_status does not follow links, so this checks the link and not its target.
        EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
    }
    EXPECT_TRUE(bodies("POST", "/v2/desktop/files/upload-url").empty());
    EXPECT_EQ(read_file(outside), "not in the print folder");
}

TEST(ContactRouting, OnlyExactCompanyTypesGoAsCompanyId) {
    const std::optional<std::string> id = "c1";
    using capture::UploadOwner;
    // The first slot carries the id as a contact, the second as a company; at most one is filled.
    EXPECT_EQ(capture::route_contact(id, std::string("company")), (UploadOwner{std::nullopt, id}));
    EXPECT_EQ(capture::route_contact(id, std::string("business")), (UploadOwner{std::nullopt, id}));
    // The match is case-sensitive: "Business" is treated like any other type and goes as a
    // contact.
    EXPECT_EQ(capture::route_contact(id, std::string("Business")), (UploadOwner{id, std::nullopt}));
    EXPECT_EQ(capture::route_contact(id, std::string("individual")),
              (UploadOwner{id, std::nullopt}));
    EXPECT_EQ(capture::route_contact(id, std::nullopt), (UploadOwner{id, std::nullopt}));
    // A type without an id leaves both slots empty.
    EXPECT_EQ(capture::route_contact(std::nullopt, std::string("business")), UploadOwner{});
}

TEST(MimeTypes, ByExtensionWithoutRegardToCase) {
    EXPECT_EQ(guess_mime_type("report.pdf"), "application/pdf");
    EXPECT_EQ(guess_mime_type("/tmp/x/report.PDF"), "application/pdf");
    EXPECT_EQ(guess_mime_type("photo.JpG"), "image/jpeg");
    EXPECT_EQ(guess_mime_type("README"), "application/octet-stream");
    // A leading dot starts a hidden file's name, not an extension.
    EXPECT_EQ(guess_mime_type(".profile"), "application/octet-stream");
    EXPECT_EQ(guess_mime_type("archive.unknownext"), "application/octet-stream");
    // Only the last path component counts; the dot in the folder name must not yield an extension.
    EXPECT_EQ(guess_mime_type("dir.d/README"), "application/octet-stream");
}

// Scripted answers the dev service never gives.
class ScriptedUploadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        client = std::make_unique<ApiClient>(
            rest_test::client_options(scripted.base_url(), std::make_shared<MemorySecretStore>()));
        client->set_access_token("token");
        write_file(file, "hello");
    }

    // Wraps the data in the service's success envelope. A later call replaces the earlier answer,
    // so one test can step through several.
    void answer_upload_url(json data) {
        scripted.on(
            "POST", "/v2/desktop/files/upload-url",
            rest_test::Answer{200, json{{"status", "success"}, {"data", std::move(data)}}.dump()});
    }
    void answer_confirm(json data) {
        scripted.on(
            "POST", "/v2/desktop/files/confirm-upload",
            rest_test::Answer{200, json{{"status", "success"}, {"data", std::move(data)}}.dump()});
    }
    Result<std::string, std::string> upload() {
        return capture::upload_new_file(*client, {"a.txt", file.string(), 5, "text/plain"},
                                        std::nullopt, std::nullopt, std::nullopt);
    }
    std::string storage_url(int status) {
        scripted.on("PUT", "/store", rest_test::Answer{status, ""});
        // Drops the three-character path at the end of the base address so that /store sits at the
        // root, where the answer above is registered.
        return scripted.base_url().substr(0, scripted.base_url().size() - 3) + "/store";
    }

    TempDir dir;
    // Initialized from dir, so dir must stay declared before it.
    std::filesystem::path file = dir.path() / "a.txt";
    rest_test::ScriptedService scripted;
    // Declared after the scripted service, so it is destroyed before the service it talks to.
    std::unique_ptr<ApiClient> client;
};

TEST_F(ScriptedUploadTest, AnswersWithoutAddressKeyOrIdAndTheContentType) {
    answer_upload_url(json::object());
    EXPECT_EQ(upload().error(), "Missing uploadUrl in response");
    // A key of the wrong type counts as missing; the number 5 is not turned into text.
    answer_upload_url({{"uploadUrl", "https://x"}, {"s3Key", 5}});
    EXPECT_EQ(upload().error(), "Missing s3Key in response");
    // A file:// address is never reached.
    answer_upload_url({{"uploadUrl", "file:///etc/passwd"}, {"s3Key", "k"}});
    EXPECT_EQ(upload().error().rfind("S3 upload failed: ", 0), 0u);

    answer_upload_url(
        {{"uploadUrl", storage_url(204)}, {"s3Key", "k"}, {"contentType", "application/pdf"}});
    // A numeric id is not accepted either, but the upload still succeeds, with the placeholder id.
    answer_confirm({{"_id", 7}});
    auto id = upload();
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, "unknown");
    const auto puts = scripted.received("PUT", "/store");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].header("content-type"), "application/pdf");
    EXPECT_EQ(puts[0].body, "hello");
    // The confirmation names the file's own type, not the storage's.
    const auto confirm = scripted.received("POST", "/v2/desktop/files/confirm-upload");
    ASSERT_EQ(confirm.size(), 1u);
    EXPECT_EQ(json::parse(confirm[0].body)["mimeType"], "text/plain");

    // A null content type is treated as absent: the upload still gets as far as the storage and
    // fails only on its status.
    answer_upload_url({{"uploadUrl", storage_url(418)}, {"s3Key", "k"}, {"contentType", nullptr}});
    EXPECT_EQ(upload().error(), "S3 upload failed with status: 418 I'm a teapot");
}

TEST_F(ScriptedUploadTest, ContactPagesUntilTheTotalOrAShortPage) {
    // Builds a page with ids from c<first> onwards. The "page" field stays 1 in every answer, so
    // paging cannot depend on it.
    auto page_of = [](int count, int total, int first) {
        json contacts = json::array();
        for (int i = 0; i < count; ++i)
            contacts.push_back({{"_id", "c" + std::to_string(first + i)}});
        return rest_test::Answer{
            200, json{{"status", "success"},
                      {"data", {{"contacts", contacts}, {"total", total}, {"page", 1}}}}
                     .dump()};
    };
    scripted.on(
        "GET", "/v2/desktop/contacts",
        rest_test::in_order({page_of(100, 250, 0), page_of(100, 250, 100), page_of(50, 250, 200)}));
    auto all = capture::fetch_all_contacts(*client);
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(all->size(), 250u);
    EXPECT_EQ(all->back().id, "c249");
    const auto asked = scripted.received("GET", "/v2/desktop/contacts");
    // 100 + 100 + 50 reaches the total of 250, and the last page is also short, so there must be
    // no fourth request.
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[2].target, "/v2/desktop/contacts?page=3&limit=100");

    // A total of 300 forces a second request after the full first page. Its failure fails the
    // whole call; the 100 contacts already fetched are not returned as a partial list.
    scripted.on("GET", "/v2/desktop/contacts",
                rest_test::in_order({page_of(100, 300, 0), rest_test::Answer{500, "{}"}}));
    auto failed = capture::fetch_all_contacts(*client);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind("Failed to fetch contacts: Server error", 0), 0u)
        << failed.error();
}

}  // namespace
}  // namespace quorvy::capture_test
