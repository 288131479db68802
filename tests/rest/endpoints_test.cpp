// Every endpoint wrapper against the dev service: method, address with query, headers and the
// exact body, and that the service's answers read as the records the callers expect.
#include <gtest/gtest.h>

#include "rest/rest_support.h"
#include "services/api_endpoints.h"
#include "services/api_paths.h"
#include "services/transfer_client.h"
#include "test_support/world.h"

namespace quorvy::rest_test {
namespace {

using nlohmann::json;
using Kind = ApiError::Kind;
namespace dev = dev_service;

// Calls the endpoint wrappers with a signed-in client against a dev service that records its
// requests, then compares the newest request with the expected method, address and body. Because
// expect_last looks at the newest request alone, it has to follow its call directly. Later steps
// often use ids, keys or locks from earlier answers, so their order within a test matters, while
// each test starts with a service of its own. The plain tests at the end need no dev service:
// contact paging runs on scripted answers, and the upload address and move body are checked as
// pure conversions.
class EndpointsTest : public ::testing::Test {
  protected:
    // The service comes first because the client needs its address. The request log is cleared
    // after the sign-in, so a test can count its own requests from zero. If one of these checks
    // fails, the test body does not run.
    void SetUp() override {
        ASSERT_TRUE(test::start_dev_service(service, test::sample_data()));
        client = std::make_unique<ApiClient>(client_options(service->api_base_url(), store));
        ASSERT_TRUE(test::sign_in(*service, *client));
        service->clear_requests();
    }

    // The last request the service received: method, target and body.
    void expect_last(const std::string& method, const std::string& target,
                     const std::optional<json>& body) {
        // Keeps the list in a local variable, so the reference taken from it below stays valid for
        // the rest of the checks.
        const auto requests = service->requests();
        ASSERT_FALSE(requests.empty());
        const auto& r = requests.back();
        EXPECT_EQ(r.method, method);
        EXPECT_EQ(r.target, target);
        EXPECT_EQ(r.header("x-desktop-secret"), kSecret);
        EXPECT_EQ(r.header("authorization"), "Bearer " + *client->get_access_token());
        // No body and an empty object are different cases: nullopt demands neither content nor a
        // content type, while json::object() demands a JSON body of {}.
        if (body) {
            EXPECT_EQ(r.header("content-type"), "application/json");
            // Compares parsed values, so the order of the keys in the body does not matter.
            EXPECT_EQ(json::parse(r.body), *body);
        } else {
            EXPECT_EQ(r.header("content-type"), std::nullopt);
            EXPECT_TRUE(r.body.empty());
        }
    }

    // Members are destroyed in reverse order: the client goes first, then the service it talks to,
    // and the store last.
    std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
    std::unique_ptr<dev::DevService> service;
    std::unique_ptr<ApiClient> client;
};

// Evaluates the expression once and binds it without a copy, so a named result can still be used
// afterwards. The error is read only when the check fails. A failure returns from the enclosing
// function, which therefore has to return void.
#define ASSERT_OK(expr)                                               \
    do {                                                              \
        auto&& ok_ = (expr);                                          \
        ASSERT_TRUE(ok_) << #expr << ": " << ok_.error().to_string(); \
    } while (0)

TEST_F(EndpointsTest, SyncFeedAndFiles) {
    ASSERT_OK(api::post_heartbeat(*client));
    expect_last("POST", "/v2/desktop/sync/heartbeat", json::object());

    // Without a cursor the address carries the limit alone, and 1000 is used when the caller names
    // none.
    auto snapshot = api::get_snapshot_page(*client, std::nullopt);
    ASSERT_OK(snapshot);
    expect_last("GET", "/v2/desktop/sync/snapshot?limit=1000", std::nullopt);
    EXPECT_FALSE(snapshot->files.empty());
    EXPECT_TRUE(snapshot->contacts.has_value());

    ASSERT_OK(api::get_changes(*client, "2024-01-01T08:00:00.000Z"));
    expect_last("GET", "/v2/desktop/sync/changes?since=2024-01-01T08:00:00.000Z", std::nullopt);

    auto url = api::get_download_url(*client, "file-jane-notes");
    ASSERT_OK(url);
    EXPECT_EQ(url->url.rfind(service->origin(), 0), 0u);
    expect_last("GET", "/v2/desktop/files/file-jane-notes/download", std::nullopt);
    // The same address read into another record type, chosen by the template argument.
    ASSERT_OK(api::get_download_url<UrlData>(*client, "file-jane-notes"));

    // Optional fields left unset are omitted from the body instead of being sent as null.
    ASSERT_OK(api::request_upload_url(
        *client, {.name = "a.pdf", .mime_type = "application/pdf", .size = 10}));
    expect_last("POST", "/v2/desktop/files/upload-url",
                json{{"name", "a.pdf"}, {"mimeType", "application/pdf"}, {"size", 10}});
    // The last field is nullopt, so the body names the folder and the contact but no company.
    ASSERT_OK(api::request_upload_url(*client, {"b.pdf", "application/pdf", 20, "folder-jane-tax",
                                                "contact-jane", std::nullopt}));
    expect_last("POST", "/v2/desktop/files/upload-url",
                json{{"name", "b.pdf"},
                     {"mimeType", "application/pdf"},
                     {"size", 20},
                     {"folderId", "folder-jane-tax"},
                     {"contactId", "contact-jane"}});

    ASSERT_OK(api::request_version_upload_url(*client, "file-jane-w2"));
    expect_last("POST", "/v2/desktop/files/file-jane-w2/upload-url", json::object());

    ASSERT_OK(api::set_file_visibility(*client, "file-jane-notes", "client_visible"));
    expect_last("PATCH", "/v2/desktop/files/file-jane-notes",
                json{{"visibility", "client_visible"}});
    ASSERT_OK(api::rename_file(*client, "file-jane-w2", "W2.pdf"));
    expect_last("PATCH", "/v2/desktop/files/file-jane-w2", json{{"name", "W2.pdf"}});

    // A payload that is not JSON is sent as an empty object, exactly like a missing one, and the
    // call still succeeds.
    ASSERT_OK(api::move_file(*client, "file-jane-notes", std::string("not json")));
    expect_last("POST", "/v2/desktop/files/file-jane-notes/move", json::object());
    ASSERT_OK(api::move_file(*client, "file-jane-notes", std::nullopt));
    expect_last("POST", "/v2/desktop/files/file-jane-notes/move", json::object());
    ASSERT_OK(api::move_file(*client, "file-jane-notes",
                             std::string(R"({"folderId":"folder-jane-tax"})")));
    expect_last("POST", "/v2/desktop/files/file-jane-notes/move",
                json{{"folderId", "folder-jane-tax"}});

    ASSERT_OK(api::delete_file(*client, "file-jane-receipt"));
    expect_last("DELETE", "/v2/desktop/files/file-jane-receipt", std::nullopt);
    // The first call removed the file, so the repeat is answered as NotFound; a caller can tell
    // that from other failures by the kind.
    auto again = api::delete_file(*client, "file-jane-receipt");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), Kind::NotFound);
}

TEST_F(EndpointsTest, FoldersContactsAndLocks) {
    auto created = api::create_folder(*client, {"New", std::nullopt, "contact-jane", std::nullopt});
    ASSERT_OK(created);
    expect_last("POST", "/v2/desktop/folders",
                json{{"name", "New"}, {"contactId", "contact-jane"}});
    // The steps below build on this folder: it gets a subfolder, is renamed and moved, and is
    // deleted last.
    const std::string folder_id = (*created)["data"]["_id"].get<std::string>();

    // The contact type picks the field: a business id is sent as companyId, an individual's id as
    // contactId. The type itself is not sent.
    auto business = api::create_contact_folder(
        *client, {.name = "Scans", .contact_id = "contact-bluebird", .contact_type = "business"});
    ASSERT_OK(business);
    EXPECT_EQ(business->name, "Scans");
    expect_last("POST", "/v2/desktop/folders",
                json{{"name", "Scans"}, {"companyId", "contact-bluebird"}});
    ASSERT_OK(api::create_contact_folder(
        *client, {"Sub", "contact-jane", "individual", folder_id, std::string("internal")}));
    expect_last("POST", "/v2/desktop/folders",
                json{{"name", "Sub"},
                     {"contactId", "contact-jane"},
                     {"parentId", folder_id},
                     {"visibility", "internal"}});

    ASSERT_OK(api::rename_folder(*client, folder_id, "Renamed"));
    expect_last("PATCH", "/v2/desktop/folders/" + folder_id, json{{"name", "Renamed"}});
    // With no payload the body is an empty object, as for files.
    ASSERT_OK(api::move_folder(*client, folder_id, std::nullopt));
    expect_last("POST", "/v2/desktop/folders/" + folder_id + "/move", json::object());
    ASSERT_OK(api::delete_folder(*client, folder_id));
    expect_last("DELETE", "/v2/desktop/folders/" + folder_id, std::nullopt);

    auto page = api::get_contacts_page(*client, 1);
    ASSERT_OK(page);
    expect_last("GET", "/v2/desktop/contacts?page=1&limit=100", std::nullopt);
    auto all = api::fetch_all_contacts(*client);
    ASSERT_OK(all);
    // The combined list must have as many entries as the first page announces in its total.
    EXPECT_EQ(all->size(), page->total);

    auto locks = api::get_all_locks(*client);
    ASSERT_OK(locks);
    expect_last("GET", "/v2/desktop/locks", std::nullopt);
    auto status = api::get_lock_status(*client, "file-jane-notes");
    ASSERT_OK(status);
    // Read before the lock is taken, so the acquire below starts from a free file.
    EXPECT_FALSE(status->is_locked);
    expect_last("GET", "/v2/desktop/files/file-jane-notes/lock", std::nullopt);
    auto lock = api::acquire_lock(*client, "file-jane-notes");
    ASSERT_OK(lock);
    expect_last("POST", "/v2/desktop/files/file-jane-notes/lock", json::object());
    // Renewing needs the client id that the acquire returned, whereas the release sends no body at
    // all.
    ASSERT_OK(api::renew_lock(*client, "file-jane-notes", lock->client_id));
    expect_last("PATCH", "/v2/desktop/files/file-jane-notes/lock",
                json{{"clientId", lock->client_id}});
    auto released = api::release_lock_request(*client, "file-jane-notes");
    ASSERT_OK(released);
    EXPECT_TRUE(released->released);
    expect_last("DELETE", "/v2/desktop/files/file-jane-notes/lock", std::nullopt);

    auto held = api::acquire_lock(*client, "file-acme-nda");
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().kind(), Kind::Rejected);
    // A refused lock arrives as the general kind Rejected; the status 409 is what marks it as a
    // conflict.
    EXPECT_EQ(held.error().status(), 409);
}

TEST_F(EndpointsTest, UploadThroughAnUploadAddress) {
    const std::string bytes = "%PDF-1.4 scanned";
    // The last field is the company, so the confirmation further down must carry companyId and no
    // folder or contact.
    api::NewFileUpload file{"Scan.pdf",   "application/pdf", bytes.size(),
                            std::nullopt, std::nullopt,      "company-acme"};
    auto answer = api::request_upload_url(*client, file);
    ASSERT_OK(answer);
    // The answer is raw JSON; this step takes out the address for the bytes and the key that the
    // confirmation has to name.
    auto target = api::read_upload_target(*answer);
    ASSERT_TRUE(target) << target.error();
    // The content type from the answer takes precedence, and the file's own type is used only when
    // the answer has none.
    ASSERT_TRUE(TransferClient().upload(target->upload_url, bytes,
                                        target->content_type.value_or(file.mime_type)));
    auto confirmed = api::confirm_upload(*client, target->s3_key, file);
    ASSERT_OK(confirmed);
    expect_last("POST", "/v2/desktop/files/confirm-upload",
                json{{"s3Key", target->s3_key},
                     {"name", "Scan.pdf"},
                     {"mimeType", "application/pdf"},
                     {"size", bytes.size()},
                     {"companyId", "company-acme"}});
    const std::string id = (*confirmed)["data"]["_id"].get<std::string>();
    // Shows that the confirmed record and the uploaded bytes were joined through the key.
    EXPECT_EQ(service->file_content(id), bytes);

    // A new version of the same file.
    auto version = api::request_version_upload_url(*client, id);
    ASSERT_OK(version);
    auto version_target = api::read_upload_target(*version);
    ASSERT_TRUE(version_target);
    ASSERT_TRUE(TransferClient().upload(version_target->upload_url, "v2",
                                        version_target->content_type.value_or("application/pdf")));
    // The size is that of the bytes just sent: "v2" has 2. The confirmation goes to the address of
    // the existing file.
    ASSERT_OK(
        api::confirm_version_upload(*client, id, version_target->s3_key, 2, "application/pdf"));
    expect_last(
        "POST", "/v2/desktop/files/" + id + "/confirm-upload",
        json{{"s3Key", version_target->s3_key}, {"size", 2}, {"mimeType", "application/pdf"}});
    // The content changed under the same id, so the upload made a version and not a second file.
    EXPECT_EQ(service->file_content(id), "v2");
}

// A limit of 2 forces several pages. The cursor of each answer goes into the next request until
// has_more is false.
TEST_F(EndpointsTest, SnapshotPagesFollowTheCursor) {
    std::optional<std::string> cursor;
    std::size_t files = 0;
    int pages = 0;
    do {
        auto page = api::get_snapshot_page(*client, cursor, 2);
        ASSERT_OK(page);
        files += page->files.size();
        cursor = page->has_more ? page->cursor : std::nullopt;
        // Ends the loop if the service kept saying that more follows; without a bound the test
        // would hang.
        ASSERT_LT(++pages, 50);
        if (cursor) {
            EXPECT_EQ(service->requests().size(), static_cast<std::size_t>(pages));
        }
    } while (cursor);
    // A single page would pass the other counts without ever using a cursor.
    EXPECT_GT(pages, 1);
    EXPECT_EQ(files, service->state()["files"].size());
    const auto requests = service->requests();
    EXPECT_EQ(requests[1].target.rfind("/v2/desktop/sync/snapshot?cursor=", 0), 0u);
    // "&limit=2" has 8 characters, so this compares the end of the address and leaves the cursor
    // before it open.
    EXPECT_EQ(requests[1].target.substr(requests[1].target.size() - 8), "&limit=2");
}

TEST_F(EndpointsTest, IdsAndCursorsCannotRetargetARequest) {
    // Left as it is, this id would turn the address into /v2/desktop/folders/folder-jane-tax and
    // delete a folder. With its slashes written as %2F it stays one segment under files, names no
    // file there and fails.
    auto escaped = api::delete_file(*client, "../folders/folder-jane-tax");
    ASSERT_FALSE(escaped);
    expect_last("DELETE", "/v2/desktop/files/..%2Ffolders%2Ffolder-jane-tax", std::nullopt);
    // Starts as false, so a folder missing from the list fails the check just like one marked as
    // deleted.
    bool folder_alive = false;
    const auto state = service->state();
    for (const auto& folder : state["folders"]) {
        if (folder["_id"] == "folder-jane-tax") folder_alive = !folder.value("isDeleted", false);
    }
    EXPECT_TRUE(folder_alive);

    (void)api::get_lock_status(*client, "..");
    // A dot inside an id is left alone, as the ordinary id below shows, but an id made up of two
    // dots would mean the parent folder and is therefore escaped.
    expect_last("GET", "/v2/desktop/files/%2E%2E/lock", std::nullopt);
    (void)api::get_changes(*client, "a+b&c=d#e f/g");
    // Unescaped, & would start another parameter, # would end the query and + could be read as a
    // space.
    expect_last("GET", "/v2/desktop/sync/changes?since=a%2Bb%26c%3Dd%23e%20f%2Fg", std::nullopt);

    // Ordinary ids and cursors are written as they are.
    EXPECT_EQ(api_paths::file("64f1c2ab9e_x-y.z~", "download"),
              "/desktop/files/64f1c2ab9e_x-y.z~/download");
    EXPECT_EQ(api_paths::snapshot(std::string("2024-05-01T10:00:00.000Z@abc"), 1000),
              "/desktop/sync/snapshot?cursor=2024-05-01T10:00:00.000Z@abc&limit=1000");
    // Escaping works on bytes: the last letter takes two bytes in UTF-8 and becomes %C3%A9.
    EXPECT_EQ(api_paths::folder("caf\xc3\xa9"), "/desktop/folders/caf%C3%A9");
}

TEST(ContactPaging, StopsAtTotalOrAtAShortPage) {
    ScriptedService scripted;
    // Builds one page of contacts whose ids name the page and the position, such as c2-0, so no
    // two contacts of a case share an id.
    auto page_body = [](std::uint32_t page, std::size_t count, std::uint32_t total) {
        json contacts = json::array();
        for (std::size_t i = 0; i < count; ++i) {
            contacts.push_back({{"_id", "c" + std::to_string(page) + "-" + std::to_string(i)}});
        }
        return json{{"data", {{"contacts", contacts}, {"total", total}, {"page", page}}}}.dump();
    };
    auto store = std::make_shared<MemorySecretStore>();
    ApiClient client(client_options(scripted.base_url(), store));
    client.set_access_token("t");

    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, std::uint32_t>> pages;  // contacts, total
        std::size_t expected_requests;
        std::size_t expected_contacts;
    };
    // Paging ends at a page with fewer than 100 contacts or once the total is reached. For a total
    // of 250 the count goes 100, 200, 250 in three requests; 40 contacts end it at once although
    // 500 are announced; and 200 is reached with the second full page, without a third request.
    const Case cases[] = {
        {"three pages", {{100, 250}, {100, 250}, {50, 250}}, 3, 250},
        {"short first page ends it", {{40, 500}}, 1, 40},
        {"total reached on a full page", {{100, 200}, {100, 200}}, 2, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Answer> answers;
        std::uint32_t n = 1;
        for (auto [count, total] : c.pages) answers.push_back({200, page_body(n++, count, total)});
        scripted.on("GET", "/v2/desktop/contacts", in_order(answers));
        // The list of received requests grows across the cases, so the requests of this one are
        // counted from here.
        const auto before = scripted.received().size();
        auto all = api::fetch_all_contacts(client);
        ASSERT_TRUE(all);
        EXPECT_EQ(all->size(), c.expected_contacts);
        const auto received = scripted.received();
        ASSERT_EQ(received.size() - before, c.expected_requests);
        for (std::size_t i = 0; i < c.expected_requests; ++i) {
            EXPECT_EQ(received[before + i].target,
                      "/v2/desktop/contacts?page=" + std::to_string(i + 1) + "&limit=100");
        }
    }
}

TEST(UploadTarget, ReadsTheAddressAnswer) {
    auto read = [](const char* text) { return api::read_upload_target(StrictJson::parse(text)); };
    auto full =
        read(R"({"data":{"uploadUrl":"https://s/u","s3Key":"k","contentType":"text/plain"}})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->content_type, "text/plain");
    // The content type is optional: a value of the wrong type counts as absent and does not spoil
    // the address and the key.
    auto no_type = read(R"({"data":{"uploadUrl":"https://s/u","s3Key":"k","contentType":5}})");
    ASSERT_TRUE(no_type);
    EXPECT_EQ(no_type->content_type, std::nullopt);
    // The address and the key are both required, and null counts as missing. An answer that is not
    // even an object gives the same error as one without the address, not an exception.
    EXPECT_EQ(read(R"({"data":{"s3Key":"k"}})").error(), "Missing uploadUrl in response");
    EXPECT_EQ(read(R"({"data":{"uploadUrl":"u","s3Key":null}})").error(),
              "Missing s3Key in response");
    EXPECT_EQ(read("[]").error(), "Missing uploadUrl in response");
}

TEST(MoveBody, PayloadIsSentUnchanged) {
    // The explicit null must survive, because a contactId of null is not the same request as one
    // without the field.
    EXPECT_EQ(api::move_body(std::string(R"({"folderId":"f","contactId":null})")).dump(),
              R"({"folderId":"f","contactId":null})");
    // Text that does not parse gives {}, the same body as no payload, so the caller gets no error
    // for it.
    EXPECT_EQ(api::move_body(std::string("{broken")).dump(), "{}");
    EXPECT_EQ(api::move_body(std::nullopt).dump(), "{}");
}

}  // namespace
}  // namespace quorvy::rest_test
