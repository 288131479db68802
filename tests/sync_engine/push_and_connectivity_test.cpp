// The cycle's push of modified files and the heartbeat check, against the dev service.
#include <gtest/gtest.h>

#include "keyring/log_capture.h"
#include "sync/engine/offline_manager.h"
#include "sync/local/upload.h"
#include "sync_engine/engine_fixture.h"

namespace quorvy::sync_test {
namespace {

using PushTest = EngineTest;

// Seeds four rows that are all marked "modified", of which only file-jane-notes meets every
// condition for a push: type "file", flagged as downloaded, and present on disk. Each of the
// others fails exactly one condition. A row that is passed over is neither an error nor counted,
// and it keeps its "modified" status.
TEST_F(PushTest, UploadsModifiedFilesThatExistAndPassesOverTheRest) {
    auto row = [](std::string id, std::string type, std::string path, bool downloaded) {
        SyncState s;
        s.id = std::move(id);
        s.type = std::move(type);
        s.name = s.id;
        s.local_path = std::move(path);
        s.is_downloaded = downloaded;
        s.sync_status = "modified";
        return s;
    };
    ASSERT_TRUE(db->upsert_sync_state(row("file-jane-notes", "file", "General\\notes.txt", true)));
    ASSERT_TRUE(db->upsert_sync_state(row("file-gone", "file", "General\\gone.txt", true)));
    ASSERT_TRUE(db->upsert_sync_state(row("file-stub", "file", "General\\stub.txt", false)));
    ASSERT_TRUE(db->upsert_sync_state(row("folder-x", "folder", "General", true)));
    write_file("General/notes.txt", "edited");
    // The stub does exist on disk, so is_downloaded being false is the only thing that can keep it
    // from being uploaded.
    write_file("General/stub.txt", "stub");

    auto pushed = push_modified_files(*db, *api, {}, drive);
    ASSERT_TRUE(pushed);
    EXPECT_EQ(*pushed, 1u);
    EXPECT_EQ(service->file_content("file-jane-notes"), "edited");
    EXPECT_EQ((**db->get_sync_state("file-jane-notes")).sync_status, "synced");
    for (const char* id : {"file-gone", "file-stub", "folder-x"}) {
        EXPECT_EQ((**db->get_sync_state(id)).sync_status, "modified") << id;
    }
}

// A failed upload does not fail the push as a whole: the result still holds a value, with a count
// of 0. The row stays "modified", which keeps it eligible for a later push, and the cause is
// reported through the error log.
TEST_F(PushTest, FailedUploadStaysModified) {
    testing::LogCapture logs;
    store_notes_row("modified", true, "General\\Notes.txt");
    write_file("General/Notes.txt", "edited");
    fault("PUT", "/storage/*", 500);
    auto pushed = push_modified_files(*db, *api, {}, drive);
    ASSERT_TRUE(pushed);
    EXPECT_EQ(*pushed, 0u);
    EXPECT_EQ((**db->get_sync_state("file-jane-notes")).sync_status, "modified");
    EXPECT_TRUE(logs.contains(
        spdlog::level::err,
        "Failed to push Notes.txt: Network error: S3 upload failed with status: 500 Internal "
        "Server Error"));
}

using ConnectivityTest = EngineTest;

// The steps share one manager and depend on their order. The two successful checks leave it
// Online, which the later "Online -> Offline" log line needs as its starting point.
TEST_F(ConnectivityTest, AnyAnswerIsOnlineANetworkFailureOrTheLimitIsOffline) {
    testing::LogCapture logs;
    OfflineManager manager;
    EXPECT_TRUE(manager.check_connectivity(*api));

    // An error status still proves the service is there.
    fault("POST", "/v2/desktop/sync/heartbeat", 503, 1);
    EXPECT_TRUE(manager.check_connectivity(*api));

    dev_service::FaultRule slow;
    slow.method = "POST";
    slow.path = "/v2/desktop/sync/heartbeat";
    // The delay is ten times the 200 ms limit passed below, so the limit runs out well before the
    // answer arrives, even on a slow machine.
    slow.delay = std::chrono::milliseconds(2000);
    service->add_fault(slow);
    EXPECT_FALSE(manager.check_connectivity(*api, std::chrono::milliseconds(200)));
    EXPECT_EQ(manager.network_status(), NetworkStatus::Offline);
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Connectivity check failed (timeout)"));
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Network status changed: Online -> Offline"));

    // Stopping the service comes last because no later step could get an answer. The manager is
    // already Offline here, so the return value and the "network error" wording, as distinct from
    // "timeout", are what this step checks.
    service->stop();
    EXPECT_FALSE(manager.check_connectivity(*api));
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Connectivity check failed (network error)"));
}

}  // namespace
}  // namespace quorvy::sync_test

namespace quorvy::sync_test {
namespace {

using FileVersionUploadTest = EngineTest;

// What each failing step of a version upload answers.
TEST_F(FileVersionUploadTest, FailingStepsAndTheirErrors) {
    const auto file = write_file("General/Notes.txt", "edited");
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* body;
        SyncError expected;
    };
    // The cases cover the three steps of an upload: asking for the URL, the PUT to storage, and
    // the confirmation. Success status alone is not enough, since a 200 without uploadUrl or s3Key
    // is also an error. The 404 becomes a network error here, whereas classify_api_error turns
    // not_found into a rejected one.
    const Case cases[] = {
        {"POST", "/v2/desktop/files/file-jane-notes/upload-url", 200, R"({"status":"success"})",
         SyncError::network("Missing uploadUrl in response")},
        {"POST", "/v2/desktop/files/file-jane-notes/upload-url", 200,
         R"({"status":"success","data":{"uploadUrl":"http://127.0.0.1:1/x"}})",
         SyncError::network("Missing s3Key in response")},
        {"PUT", "/storage/*", 500, "",
         SyncError::network("S3 upload failed with status: 500 Internal Server Error")},
        // The file may be moving on the server: a missing target is tried again.
        {"POST", "/v2/desktop/files/file-jane-notes/confirm-upload", 404, "",
         SyncError::network("Not found")},
        {"POST", "/v2/desktop/files/file-jane-notes/upload-url", 403, "",
         SyncError::rejected("Forbidden")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        dev_service::FaultRule rule;
        rule.method = c.method;
        rule.path = c.path;
        rule.status = c.status;
        rule.body = c.body;
        // Each pass installs one rule and clears it at the end. A leftover upload-url rule would
        // stop later cases before they reached the PUT or the confirmation.
        service->add_fault(rule);
        auto sent = upload_file_update(*api, {}, "file-jane-notes", file);
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error(), c.expected) << sent.error().to_string();
        service->clear_faults();
    }
    // This also covers the case where the PUT went through but the confirmation got a 404: bytes
    // in storage do not become the file's content until the upload is confirmed.
    EXPECT_NE(service->file_content("file-jane-notes"), "edited");
    // The same call with the same file now succeeds, so the failed attempts left nothing behind
    // that blocks a retry.
    ASSERT_TRUE(upload_file_update(*api, {}, "file-jane-notes", file));
    EXPECT_EQ(service->file_content("file-jane-notes"), "edited");
    // The confirmation carries the guessed type, keys in byte order.
    for (const auto& r : service->requests()) {
        if (r.path == "/v2/desktop/files/file-jane-notes/confirm-upload") {
            // A find result of 0 means that the body starts with this text. The comparison stops
            // before the s3Key value, which the test does not fix.
            EXPECT_EQ(r.body.find(R"({"mimeType":"text/plain","s3Key":)"), 0u) << r.body;
        }
    }
}

}  // namespace
}  // namespace quorvy::sync_test
