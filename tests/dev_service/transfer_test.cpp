// Pre-signed upload and download addresses, upload confirmation and new versions.
#include "dev_service/store.h"
#include "dev_service_harness.h"

namespace quorvy::dev_service::testing {
namespace {

// Runs the presigned transfer flow against the dev service: ask for an address with a token, send
// the bytes to it with a plain PUT, then confirm with the returned key so that the file appears in
// the service. Downloads go the other way, from a token call to an address fetched with a plain
// GET. The tests share a short address lifetime and move the service's clock past it instead of
// waiting.
class TransferTest : public DevServiceTest {
  protected:
    Options options() override {
        Options o;
        // The expiry steps advance the clock by 61 s, one second past this limit, so the two
        // values must change together.
        o.storage_url_ttl = std::chrono::seconds(60);
        return o;
    }

    // Sends no access token, since the address itself carries the permission. Passing false for
    // `encrypted` leaves out the encryption header, which lets a test show that the upload is
    // refused without it.
    Answer put(const std::string& url, const std::string& bytes, const std::string& content_type,
               bool encrypted = true) {
        httplib::Headers headers;
        if (encrypted) headers.emplace("x-amz-server-side-encryption", "aws:kms");
        return to_answer(client->Put(local_target(url), headers, bytes, content_type));
    }
};

TEST_F(TransferTest, NewFileUploadNeedsEncryptionTheSignedTypeAndAFreshAddress) {
    const std::string bytes = "%PDF-1.4 scanned page";
    json request{{"name", "Scan.pdf"},
                 {"mimeType", "application/pdf"},
                 {"size", bytes.size()},
                 {"contactId", "contact-jane"}};
    auto address = call("POST", "/desktop/files/upload-url", alice.access_token, request);
    ASSERT_EQ(address.status, 200) << address.text;
    auto url = address.body["data"]["uploadUrl"].get<std::string>();
    auto key = address.body["data"]["s3Key"].get<std::string>();
    EXPECT_EQ(address.body["data"]["contentType"], "application/pdf");

    // Each refused PUT must leave the address usable, because the same url succeeds further down.
    EXPECT_EQ(put(url, bytes, "application/pdf", false).status, 403);
    EXPECT_EQ(put(url, bytes, "text/plain").status, 403);
    auto tampered = url;
    // Changes the last character whatever it was: '0' becomes '1', anything else becomes '0'.
    // Writing a fixed character could leave the address unchanged.
    tampered.back() = tampered.back() == '0' ? '1' : '0';
    EXPECT_EQ(put(tampered, bytes, "application/pdf").status, 403);
    // Nothing is confirmed before the bytes arrived.
    request["s3Key"] = key;
    EXPECT_EQ(call("POST", "/desktop/files/confirm-upload", alice.access_token, request).status,
              400);

    EXPECT_EQ(put(url, bytes, "application/pdf").status, 200);
    auto wrong_size = request;
    // 21 bytes were stored and 22 are claimed. The refusal must not spend the key, as the next
    // call confirms with it.
    wrong_size["size"] = bytes.size() + 1;
    EXPECT_EQ(call("POST", "/desktop/files/confirm-upload", alice.access_token, wrong_size).status,
              400);
    auto confirmed = call("POST", "/desktop/files/confirm-upload", alice.access_token, request);
    ASSERT_EQ(confirmed.status, 201) << confirmed.text;
    const auto& file = confirmed.body["data"];
    EXPECT_EQ(file["name"], "Scan.pdf");
    EXPECT_EQ(file["contact"], "contact-jane");
    EXPECT_EQ(file["account"], "acct-demo");
    EXPECT_EQ(file["size"], bytes.size());
    EXPECT_TRUE(file["updatedAt"].is_string());
    EXPECT_EQ(service->file_content(file["_id"]), bytes);
    // The key is spent once confirmed.
    EXPECT_EQ(call("POST", "/desktop/files/confirm-upload", alice.access_token, request).status,
              400);

    auto late = call("POST", "/desktop/files/upload-url", alice.access_token, request);
    // The address was issued before the clock moves, so it is 61 s old when used.
    service->advance_clock(std::chrono::seconds(61));
    auto expired = put(late.body["data"]["uploadUrl"], bytes, "application/pdf");
    EXPECT_EQ(expired.status, 403);
    // A wrong type or a changed address also gives 403, so only the text shows that expiry was the
    // reason.
    EXPECT_NE(expired.text.find("Request has expired"), std::string::npos);

    // A "business" contact's id is accepted as companyId; an unknown owner is refused.
    request["companyId"] = "contact-bluebird";
    // With contactId gone, companyId is the only owner named, so the two answers below depend on
    // it alone.
    request.erase("contactId");
    EXPECT_EQ(call("POST", "/desktop/files/upload-url", alice.access_token, request).status, 200);
    request["companyId"] = "company-nowhere";
    EXPECT_EQ(call("POST", "/desktop/files/upload-url", alice.access_token, request).status, 400);
}

TEST_F(TransferTest, DownloadAddressServesTheBytesUntilItExpires) {
    auto answer = call("GET", "/desktop/files/file-jane-receipt/download", alice.access_token);
    ASSERT_EQ(answer.status, 200) << answer.text;
    auto target = local_target(answer.body["data"]["url"]);
    // The address carries its own permission: no client header, no token.
    auto body = client->Get(target);
    // The result is empty when the request itself failed, so this has to stop the test before the
    // dereferences below.
    ASSERT_TRUE(body);
    EXPECT_EQ(body->status, 200);
    // The expected bytes are computed from the file's id and length, so no copy of the contents is
    // kept here.
    EXPECT_EQ(body->body, generated_content("file-jane-receipt", 51200));
    EXPECT_EQ(body->get_header_value("Content-Type"), "application/pdf");

    service->advance_clock(std::chrono::seconds(61));
    // The very address that worked above is now refused.
    EXPECT_EQ(client->Get(target)->status, 403);
    EXPECT_EQ(call("GET", "/desktop/files/no-such-file/download", alice.access_token).status, 404);
}

TEST_F(TransferTest, NewVersionReplacesTheContentsOfAKnownFile) {
    // The request body is empty: the file is already known, and the content type in the answer
    // comes from the service.
    auto address = call("POST", "/desktop/files/file-jane-notes/upload-url", alice.access_token,
                        json::object());
    ASSERT_EQ(address.status, 200) << address.text;
    EXPECT_EQ(address.body["data"]["contentType"], "text/plain");
    auto key = address.body["data"]["s3Key"].get<std::string>();
    // These are 10 bytes, the size both confirmations below state, so the first one is not refused
    // over its size.
    ASSERT_EQ(put(address.body["data"]["uploadUrl"], "new notes\n", "text/plain").status, 200);

    // The key of one file does not confirm another.
    EXPECT_EQ(call("POST", "/desktop/files/file-omar-id/confirm-upload", alice.access_token,
                   {{"s3Key", key}, {"size", 10}, {"mimeType", "text/plain"}})
                  .status,
              400);
    // The failed attempt on the other file leaves the key valid for its own. A new version answers
    // 200, where a new file answers 201.
    auto confirmed =
        call("POST", "/desktop/files/file-jane-notes/confirm-upload", alice.access_token,
             {{"s3Key", key}, {"size", 10}, {"mimeType", "text/plain"}});
    ASSERT_EQ(confirmed.status, 200) << confirmed.text;
    EXPECT_EQ(service->file_content("file-jane-notes"), "new notes\n");
}

}  // namespace
}  // namespace quorvy::dev_service::testing
