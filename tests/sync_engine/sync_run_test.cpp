// Whole sync runs: the real engine with the real drive tree (legacy stubs, no on-demand files),
// a real database file and a temporary drive against the in-process dev service.
#include <future>
#include <mutex>

#include "commands/session_end.h"
#include "commands/sync_commands.h"
#include "engine_fixture.h"
#include "sync/engine/drive_tree_ops.h"
#include "sync/engine/relocation.h"
#include "sync/engine/sync_engine.h"
#include "sync/tree/wipe.h"
#include "test_support/stub_mode_engine.h"

namespace quorvy::sync_test {
namespace {

class SyncRunTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        ApiClientOptions options = api->options();
        client = std::make_shared<ApiClient>(options);
        client->set_access_token(api->get_access_token());
        engine = make_engine(2);
    }

    std::shared_ptr<SyncEngine> make_engine(
        std::uint32_t page_size,
        std::chrono::milliseconds heartbeat_limit = std::chrono::seconds(5)) {
        test::DriveTreeParts given;
        given.clock = shared_clock;
        auto engine_parts = test::engine_parts(client, db, drive, given);
        ops = std::static_pointer_cast<DriveTreeOps>(engine_parts.drive);
        engine_parts.snapshot_page_size = page_size;
        engine_parts.heartbeat_limit = heartbeat_limit;
        return std::make_shared<SyncEngine>(std::move(engine_parts));
    }

    std::filesystem::path at(const std::string& stored) const {
        return to_native_path(drive, stored);
    }
    std::optional<std::string> cursor() {
        auto stored = db->get_setting("last_synced_at");
        return stored ? *stored : std::nullopt;
    }
    int count_snapshot_pages() const { return count_requests("GET", "/v2/desktop/sync/snapshot"); }

    std::shared_ptr<ManualClock> shared_clock =
        std::make_shared<ManualClock>(SystemTime(std::chrono::seconds(1'767'225'600)));
    std::shared_ptr<ApiClient> client;
    std::shared_ptr<DriveTreeOps> ops;
    std::shared_ptr<SyncEngine> engine;
};

bool exists_at(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

// Waits (bounded) until `n` callers wait for the engine's maintenance lock.
bool until_waiting(SyncEngine& engine, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (engine.maintenance().waiting() < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// A drive move's outer steps do nothing but run `while_held` (under the maintenance lock).
class HookedMovePorts final : public DriveMovePorts {
  public:
    explicit HookedMovePorts(std::function<void()> while_held)
        : while_held_(std::move(while_held)) {}
    void stop_watcher() override { while_held_(); }
    void start_watcher(const std::filesystem::path&) override {}
    void stop_drive(const std::filesystem::path&) override {}
    void start_drive(const std::filesystem::path&) override {}
    Result<void, std::string> ensure_drive_structure(const std::filesystem::path&) override {
        return {};
    }

  private:
    std::function<void()> while_held_;
};

TEST_F(SyncRunTest, FirstSyncBuildsTheDriveFromEverySnapshotPage) {
    auto summary = engine->run_sync();
    ASSERT_TRUE(summary) << summary.error().to_string();
    // 9 files and 6 folders, two records a page.
    EXPECT_EQ(summary->pulled, 15u);
    EXPECT_EQ(count_snapshot_pages(), 8);
    EXPECT_EQ(engine->status(), SyncStatus::Idle);
    EXPECT_FALSE(engine->has_activity());

    for (const std::string id :
         {"file-jane-notes", "file-jane-receipt", "file-acme-nda", "file-general-letterhead"}) {
        auto stored = row(id);
        ASSERT_TRUE(stored && stored->local_path) << id;
        EXPECT_TRUE(exists_at(at(*stored->local_path))) << *stored->local_path;
    }
    auto receipts = row("folder-jane-tax-2023-receipts");
    ASSERT_TRUE(receipts && receipts->local_path);
    EXPECT_TRUE(std::filesystem::is_directory(at(*receipts->local_path)));
    // The cursor is the server's time of the last page, in the cursor form.
    ASSERT_TRUE(cursor());
    EXPECT_EQ(cursor()->size(), std::string("2026-01-01T00:00:00.000Z").size());
    EXPECT_EQ(cursor()->back(), 'Z');

    // The next run asks for the delta since that cursor and finds nothing new to build.
    service->clear_requests();
    auto again = engine->run_sync();
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(count_snapshot_pages(), 0);
    EXPECT_EQ(count_requests("GET", "/v2/desktop/sync/changes"), 1);
}

TEST_F(SyncRunTest, DeltaRenamesAFolderDeletesFilesAndNeverReplaces) {
    ASSERT_TRUE(engine->run_sync());
    const auto tax_before = *row("folder-jane-tax")->local_path;
    const auto w2_before = *row("file-jane-w2")->local_path;
    const auto notes_path = *row("file-jane-notes")->local_path;
    const auto ledger_path = *row("file-bluebird-ledger")->local_path;
    const auto nda_path = *row("file-acme-nda")->local_path;

    // A local edit of the ledger that has not reached the server yet.
    ASSERT_TRUE(db->update_sync_status("file-bluebird-ledger", "modified"));
    write_file(stored_to_relative_path(ledger_path).string(), "local edit");
    // Something of the user's already stands where the NDA is about to be renamed to.
    const auto nda_target = at(nda_path).parent_path() / "NDA final.pdf";
    std::ofstream(nda_target) << "user's own file";

    dev_service::FolderFields rename;
    rename.name = "Taxes";
    ASSERT_TRUE(service->update_folder("folder-jane-tax", rename));
    ASSERT_TRUE(service->delete_file("file-jane-notes"));
    ASSERT_TRUE(service->delete_file("file-bluebird-ledger"));
    dev_service::FileFields nda;
    nda.name = "NDA final.pdf";
    ASSERT_TRUE(service->update_file("file-acme-nda", nda));

    auto summary = engine->run_sync();
    ASSERT_TRUE(summary) << summary.error().to_string();

    // The folder moved on disk and every stored path below it followed.
    const auto tax_after = *row("folder-jane-tax")->local_path;
    EXPECT_NE(tax_after, tax_before);
    EXPECT_TRUE(tax_after.ends_with("Taxes"));
    EXPECT_FALSE(exists_at(at(tax_before)));
    EXPECT_TRUE(std::filesystem::is_directory(at(tax_after)));
    const auto w2_after = *row("file-jane-w2")->local_path;
    EXPECT_EQ(w2_after, tax_after + w2_before.substr(tax_before.size()));
    EXPECT_TRUE(exists_at(at(w2_after)));

    // A synced file deleted on the server goes; one with unsent changes stays, untracked.
    EXPECT_FALSE(row("file-jane-notes"));
    EXPECT_FALSE(exists_at(at(notes_path)));
    EXPECT_FALSE(row("file-bluebird-ledger"));
    ASSERT_TRUE(exists_at(at(ledger_path)));
    std::ifstream kept(at(ledger_path));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "local edit");

    // The rename found the target taken: nothing was replaced, the row kept its old path.
    std::ifstream own(nda_target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(own), {}), "user's own file");
    EXPECT_EQ(*row("file-acme-nda")->local_path, nda_path);
    EXPECT_TRUE(exists_at(at(nda_path)));

    // Remote activity: the folder's old path, the deletions.
    auto activity = db->list_recent_activity(100);
    ASSERT_TRUE(activity);
    bool moved = false, deleted = false;
    for (const auto& a : *activity) {
        if (a.operation == ChangeOperation::MoveFolder && a.local_path == tax_before)
            moved = a.is_remote;
        if (a.operation == ChangeOperation::Delete && a.local_path == notes_path)
            deleted = a.is_remote;
    }
    EXPECT_TRUE(moved);
    EXPECT_TRUE(deleted);
}

// Two files of one name in one folder: the second got a numbered name. A change that neither
// renames nor moves it leaves it there instead of moving it onto the first.
TEST_F(SyncRunTest, AnUnmovedFileKeepsItsNumberedName) {
    dev_service::FileFields twin;
    twin.name = "Letterhead.docx";
    twin.folder_id = "folder-general-templates";
    twin.content = "twin";
    auto twin_id = service->create_file(twin);
    ASSERT_TRUE(twin_id) << twin_id.error();
    ASSERT_TRUE(engine->run_sync());
    const auto first = *row("file-general-letterhead")->local_path;
    const auto second = *row(*twin_id)->local_path;
    ASSERT_NE(first, second);

    dev_service::FileFields shared;
    shared.visibility = "client_visible";
    ASSERT_TRUE(service->update_file(*twin_id, shared));
    ASSERT_TRUE(service->update_file("file-general-letterhead", shared));
    ASSERT_TRUE(engine->run_sync());
    EXPECT_EQ(*row("file-general-letterhead")->local_path, first);
    EXPECT_EQ(*row(*twin_id)->local_path, second);
    EXPECT_EQ(row(*twin_id)->visibility, "client_visible");
    EXPECT_TRUE(exists_at(at(first)));
    EXPECT_TRUE(exists_at(at(second)));
}

TEST_F(SyncRunTest, ResetRequiredRebuildsFromASnapshot) {
    ASSERT_TRUE(engine->run_sync());
    service->request_reset();
    service->clear_requests();
    auto summary = engine->run_sync();
    ASSERT_TRUE(summary) << summary.error().to_string();
    EXPECT_EQ(count_requests("GET", "/v2/desktop/sync/changes"), 1);
    EXPECT_EQ(count_snapshot_pages(), 8);
    EXPECT_EQ(summary->pulled, 15u);
    EXPECT_TRUE(cursor());
    EXPECT_TRUE(row("file-jane-notes"));
}

TEST_F(SyncRunTest, FailedDeltaLeavesTheCursorAndSetsTheStatus) {
    ASSERT_TRUE(engine->run_sync());
    const auto before = cursor();

    struct Case {
        int status;
        SyncError::Kind kind;
        SyncStatus final_status;
        NetworkStatus network;
    };
    // 500: a network failure (offline); 401 also after the refresh: unauthenticated (error).
    for (const Case c :
         {Case{500, SyncError::Kind::Network, SyncStatus::Offline, NetworkStatus::Offline},
          Case{401, SyncError::Kind::Unauthenticated, SyncStatus::Error, NetworkStatus::Online}}) {
        service->clear_faults();
        engine->offline_manager().set_network_status(NetworkStatus::Online);
        fault("GET", "/v2/desktop/sync/changes", c.status);
        auto failed = engine->run_sync();
        ASSERT_FALSE(failed) << c.status;
        EXPECT_EQ(failed.error().kind(), c.kind) << failed.error().to_string();
        if (c.status == 500) {
            EXPECT_TRUE(failed.error().to_string().starts_with("Network error: Server error"));
        }
        EXPECT_EQ(engine->status(), c.final_status) << c.status;
        EXPECT_EQ(engine->offline_manager().network_status(), c.network) << c.status;
        EXPECT_EQ(cursor(), before);
        EXPECT_FALSE(engine->has_activity());
    }
}

TEST_F(SyncRunTest, SecondRunWhileOneIsInProgressIsTurnedAway) {
    ASSERT_TRUE(engine->run_sync());
    dev_service::FaultRule slow;
    slow.method = "GET";
    slow.path = "/v2/desktop/sync/changes";
    slow.delay = std::chrono::milliseconds(1500);
    service->add_fault(slow);

    auto first = std::async(std::launch::async, [this] { return engine->run_sync(); });
    while (engine->status() != SyncStatus::Syncing) std::this_thread::yield();

    auto second = engine->run_sync();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(), "Already syncing");
    EXPECT_EQ(engine->status(), SyncStatus::Syncing);

    // A failed heartbeat shows Offline over the run, but cannot let a second cycle start.
    dev_service::FaultRule dropped;
    dropped.method = "POST";
    dropped.path = "/v2/desktop/sync/heartbeat";
    dropped.drop = true;
    service->add_fault(dropped);
    auto offline = engine->run_sync();
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error().to_string(), "Offline");
    auto third = engine->run_sync();
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().to_string(), "Already syncing");

    ASSERT_TRUE(first.get());
    EXPECT_EQ(engine->status(), SyncStatus::Idle);
    // Only the one cycle asked for the delta.
    EXPECT_EQ(count_requests("GET", "/v2/desktop/sync/changes"), 1);
}

TEST_F(SyncRunTest, MaintenanceLockTurnsARunAwayWithoutARequest) {
    std::unique_lock moving(engine->maintenance());
    auto refused = engine->run_sync();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Drive under maintenance");
    EXPECT_EQ(engine->status(), SyncStatus::Idle);
    EXPECT_TRUE(service->requests().empty());
}

TEST_F(SyncRunTest, QueueFailureEndsTheCycleBeforeThePushAndTheCursor) {
    ASSERT_TRUE(engine->run_sync());
    const auto before = cursor();
    // A local edit waiting for the push, and a queue that cannot be read.
    ASSERT_TRUE(db->update_sync_status("file-jane-notes", "modified"));
    exec_sql("DROP TABLE change_queue");
    auto failed = engine->run_sync();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), SyncError::Kind::Database) << failed.error().to_string();
    EXPECT_EQ(engine->status(), SyncStatus::Error);
    EXPECT_EQ(cursor(), before);
    EXPECT_EQ(row("file-jane-notes")->sync_status, "modified");
    for (const auto& r : service->requests()) EXPECT_EQ(r.path.find("/upload"), std::string::npos);
}

TEST_F(SyncRunTest, AQueuedEditIsUploadedOncePerCycle) {
    ASSERT_TRUE(engine->run_sync());
    const auto notes = row("file-jane-notes");
    ASSERT_TRUE(notes && notes->local_path);
    // A local edit as the watcher leaves it: the file written, the row "modified" and its
    // update queued.
    std::filesystem::create_directories(at(*notes->local_path).parent_path());
    std::ofstream(at(*notes->local_path), std::ios::binary) << "edited once";
    ASSERT_TRUE(db->update_sync_state(notes->id, [](SyncState& s) {
        s.sync_status = "modified";
        s.is_downloaded = true;
    }));
    ASSERT_TRUE(db->enqueue_change("update", "file", notes->id, notes->local_path, std::nullopt));
    service->clear_requests();

    auto summary = engine->run_sync();
    ASSERT_TRUE(summary) << summary.error().to_string();
    EXPECT_EQ(count_requests("POST", "/v2/desktop/files/file-jane-notes/upload-url"), 1);
    EXPECT_EQ(count_requests("POST", "/v2/desktop/files/file-jane-notes/confirm-upload"), 1);
    int storage_puts = 0;
    for (const auto& r : service->requests()) storage_puts += r.method == "PUT" ? 1 : 0;
    EXPECT_EQ(storage_puts, 1);
    EXPECT_EQ(summary->pushed, 1u);
    EXPECT_EQ(service->file_content("file-jane-notes"), "edited once");
    EXPECT_EQ(row("file-jane-notes")->sync_status, "synced");
}

TEST_F(SyncRunTest, SlowHeartbeatEndsTheRunOfflineWithoutAPull) {
    engine = make_engine(2, std::chrono::milliseconds(300));
    dev_service::FaultRule slow;
    slow.method = "POST";
    slow.path = "/v2/desktop/sync/heartbeat";
    slow.delay = std::chrono::milliseconds(1500);
    service->add_fault(slow);
    auto refused = engine->run_sync();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Offline");
    EXPECT_EQ(engine->status(), SyncStatus::Offline);
    EXPECT_EQ(engine->offline_manager().network_status(), NetworkStatus::Offline);
    EXPECT_EQ(count_snapshot_pages(), 0);
}

// With download on open switched off the cycle fills the drive; a local edit of a downloaded
// file then goes up once as a new version.
TEST_F(SyncRunTest, AutoDownloadThenPushOfALocalEdit) {
    ASSERT_TRUE(db->set_setting("download_on_open", "false"));
    ASSERT_TRUE(engine->run_sync());
    auto notes = row("file-jane-notes");
    ASSERT_TRUE(notes);
    EXPECT_TRUE(notes->is_downloaded);
    std::ifstream downloaded(at(*notes->local_path), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(downloaded), {}),
              service->file_content("file-jane-notes").value_or("?"));

    write_file(stored_to_relative_path(*notes->local_path).string(), "edited here");
    ASSERT_TRUE(db->update_sync_status("file-jane-notes", "modified"));
    auto summary = engine->run_sync();
    ASSERT_TRUE(summary) << summary.error().to_string();
    EXPECT_EQ(summary->pushed, 1u);
    EXPECT_EQ(service->file_content("file-jane-notes"), "edited here");
    EXPECT_EQ(row("file-jane-notes")->sync_status, "synced");
}

// The cycle ends by trimming the downloaded files to the cache limit. In stub mode that deletes
// the copies that are still what the program wrote; a pinned file and a file edited since its
// download stay. A cycle that ends early trims nothing.
TEST_F(SyncRunTest, CycleEndsByTrimmingTheDownloadedFilesToTheCacheLimit) {
    // The rows' times are compared with the files' real modification times.
    shared_clock->set(std::chrono::system_clock::now());
    ASSERT_TRUE(db->set_setting("download_on_open", "false"));
    ASSERT_TRUE(engine->run_sync());
    const std::vector<std::string> files = {
        "file-jane-notes", "file-jane-w2",          "file-jane-receipt",
        "file-omar-id",    "file-bluebird-ledger",  "file-acme-nda",
        "file-acme-empty", "file-northwind-report", "file-general-letterhead"};
    for (const auto& id : files) EXPECT_TRUE(row(id)->is_downloaded) << id;  // under 5000 MB

    ASSERT_TRUE(db->set_setting("download_on_open", "true"));
    ASSERT_TRUE(db->set_setting("max_cache_size_mb", "0"));
    ASSERT_TRUE(db->pin_file_row("file-omar-id"));
    // An edit that no watcher has reported yet.
    write_file(stored_to_relative_path(*row("file-jane-notes")->local_path).string(),
               "edited, not sent yet");

    exec_sql("ALTER TABLE change_queue RENAME TO change_queue_away");
    ASSERT_FALSE(engine->run_sync());
    for (const auto& id : files) EXPECT_TRUE(exists_at(at(*row(id)->local_path))) << id;
    exec_sql("ALTER TABLE change_queue_away RENAME TO change_queue");

    auto summary = engine->run_sync();
    ASSERT_TRUE(summary) << summary.error().to_string();
    for (const auto& id : files) {
        const bool kept = id == "file-omar-id" || id == "file-jane-notes";
        auto stored = row(id);
        EXPECT_EQ(stored->is_downloaded, kept) << id;
        EXPECT_EQ(stored->sync_status, "synced") << id;
        EXPECT_EQ(exists_at(at(*stored->local_path)), kept) << id;
    }
}

TEST_F(SyncRunTest, TriggerSyncNeedsATokenInMemoryOrInTheStore) {
    AppState state;
    state.db = db;
    state.api_client = client;
    state.sync_engine = engine;
    const auto token = client->get_access_token();
    client->set_access_token(std::nullopt);

    auto refused = commands::trigger_sync(state);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Unauthenticated");
    EXPECT_TRUE(service->requests().empty());

    // Only in the credential store: reloaded, and the run goes ahead.
    ASSERT_TRUE(client->tokens().store_access_token(*token));
    auto done = commands::trigger_sync(state);
    EXPECT_TRUE(done) << done.error();
    EXPECT_TRUE(row("file-jane-notes"));
    auto status = commands::get_sync_status(state);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["status"], "idle");
    EXPECT_EQ((*status)["last_synced_at"], *cursor());
}

// The service refuses every fresh token while the refresh itself still works: the session is
// unusable, and the page hears so once (it then ends the session) instead of showing a drive
// in step while the status says otherwise.
TEST_F(SyncRunTest, APersistent401AfterASuccessfulRefreshEndsTheSession) {
    ASSERT_TRUE(engine->run_sync());
    auto tokens = service->sign_in_directly("user-alice");
    ASSERT_TRUE(tokens);
    client->set_refresh_token(tokens->refresh_token);
    std::vector<std::string> events;
    client->set_app_handle([&](std::string_view name) { events.emplace_back(name); });
    AppState state;
    state.db = db;
    state.api_client = client;
    state.sync_engine = engine;
    fault("GET", "/v2/desktop/sync/changes", 401);

    for (int attempt = 0; attempt < 2; ++attempt) {
        auto refused = commands::trigger_sync(state);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Unauthenticated");
    }
    EXPECT_GE(count_requests("POST", "/v2/desktop/auth/refresh"), 2);
    EXPECT_EQ(events, std::vector<std::string>{"session_expired"});
    auto status = commands::get_sync_status(state);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["status"], "error");
}

// "ask": the file changed on both sides waits for the user with its queued edit held back;
// keep_remote then puts the server's version in place and drops the edit.
TEST_F(SyncRunTest, ConflictWaitsForTheUserAndKeepRemoteResolvesIt) {
    ASSERT_TRUE(db->set_setting("conflict_resolution", "ask"));
    ASSERT_TRUE(engine->run_sync());
    const auto path = *row("file-jane-notes")->local_path;
    write_file(stored_to_relative_path(path).string(), "my edit");
    ASSERT_TRUE(db->update_sync_state("file-jane-notes", [](SyncState& r) {
        r.sync_status = "modified";
        r.local_updated_at = "2099-01-01T00:00:00.000Z";
    }));
    auto queued = db->enqueue_change("update", "file", "file-jane-notes", path, {});
    ASSERT_TRUE(queued);
    dev_service::FileFields changed;
    changed.content = "their edit";
    ASSERT_TRUE(service->update_file("file-jane-notes", changed));

    auto summary = engine->run_sync();
    ASSERT_TRUE(summary) << summary.error().to_string();
    EXPECT_EQ(summary->conflicts, 0u);  // put to the user, not settled
    const auto waiting = engine->pending_conflicts().list();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].file_id, "file-jane-notes");
    EXPECT_EQ(row("file-jane-notes")->sync_status, "conflict");
    EXPECT_EQ(queue_row(*queued).status, "pending");
    EXPECT_EQ(service->file_content("file-jane-notes"), "their edit");

    ASSERT_TRUE(engine->resolve_conflict("file-jane-notes", "keep_remote"));
    EXPECT_TRUE(engine->pending_conflicts().list().empty());
    EXPECT_EQ(row("file-jane-notes")->sync_status, "synced");
    EXPECT_NE(queue_row(*queued).status, "pending");
    std::ifstream now_there(at(path));
    EXPECT_NE(std::string(std::istreambuf_iterator<char>(now_there), {}), "my edit");
    ASSERT_TRUE(engine->run_sync());
    EXPECT_EQ(service->file_content("file-jane-notes"), "their edit");
}

// The file changes on the server again while the conflict waits: keep_remote puts the version
// in place that the server has when the user answers, not the one seen at detection.
TEST_F(SyncRunTest, KeepRemoteTakesTheServersVersionAsItIsWhenTheUserAnswers) {
    ASSERT_TRUE(db->set_setting("conflict_resolution", "ask"));
    ASSERT_TRUE(engine->run_sync());
    ASSERT_TRUE(db->update_sync_state("file-jane-notes", [](SyncState& r) {
        r.sync_status = "modified";
        r.local_updated_at = "2099-01-01T00:00:00.000Z";
    }));
    dev_service::FileFields changed;
    changed.content = "their edit";
    ASSERT_TRUE(service->update_file("file-jane-notes", changed));
    ASSERT_TRUE(engine->run_sync());
    ASSERT_EQ(engine->pending_conflicts().list().size(), 1u);

    const std::string later = "their second edit, a longer one";
    changed.content = later;
    ASSERT_TRUE(service->update_file("file-jane-notes", changed));
    ASSERT_TRUE(engine->resolve_conflict("file-jane-notes", "keep_remote"));
    EXPECT_EQ(row("file-jane-notes")->size, static_cast<std::int64_t>(later.size()));
    EXPECT_EQ(row("file-jane-notes")->sync_status, "synced");
}

// A resolution waits for a wipe (or move) that holds the drive, then finds what it left: here
// the sign-out dropped the conflict, so nothing is written into the wiped drive.
TEST_F(SyncRunTest, AResolutionWaitsForTheWipeAndWritesNothingBehindIt) {
    ASSERT_TRUE(engine->run_sync());
    const auto notes = at(*row("file-jane-notes")->local_path);
    RemoteFile remote;
    remote.id = "file-jane-notes";
    remote.name = "Notes.txt";
    remote.updated_at = "2026-01-01T00:00:00.000Z";
    engine->pending_conflicts().append(
        {{PendingConflict{"file-jane-notes", "Notes.txt", *row("file-jane-notes")->local_path, "",
                          std::nullopt, "", std::nullopt, std::nullopt},
          remote}});

    std::future<Result<void, std::string>> resolved;
    {
        std::unique_lock wipe(engine->maintenance());
        resolved = std::async(std::launch::async, [this] {
            return engine->resolve_conflict("file-jane-notes", "keep_remote");
        });
        ASSERT_TRUE(until_waiting(*engine, 1));
        engine->pending_conflicts().clear();
        std::filesystem::remove_all(drive / "Contacts");
    }
    const auto answer = resolved.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Conflict: No pending conflict for file file-jane-notes");
    EXPECT_FALSE(exists_at(notes));
}

// Sign-out while a drive move holds the drive: the wipe runs after the move, in the folder the
// drive was moved to, and the client's data does not survive there.
TEST_F(SyncRunTest, SignoutDuringADriveMoveWipesTheFolderTheDriveMovedTo) {
    ASSERT_TRUE(engine->run_sync());
    ASSERT_TRUE(exists_at(drive / "Contacts"));
    ASSERT_TRUE(db->set_setting("drive_folder_path", drive.string()));
    AppState state;
    state.db = db;
    state.api_client = client;
    DriveTreeWipe wipe(ops->services(), engine->maintenance());
    commands::SessionEndParts parts;
    parts.conflicts = &engine->pending_conflicts();
    parts.wipe = &wipe;

    std::future<void> signout;
    DriveRelocationParts move_parts;
    move_parts.db = db;
    move_parts.engine = engine;
    move_parts.files = make_system_file_ops();
    move_parts.attributes = make_xattr_file_attributes();
    move_parts.ports = std::make_shared<HookedMovePorts>([&] {
        signout = std::async(std::launch::async, [&] { commands::signout(state, parts); });
        EXPECT_TRUE(until_waiting(*engine, 1));
    });
    DriveRelocation relocation(std::move(move_parts));
    const auto target = dir.path() / "Moved Drive";
    auto moved = relocation.set_drive_folder(target.string());
    ASSERT_TRUE(moved) << moved.error();
    signout.get();

    for (const char* folder : {"Contacts", "Companies", "General"}) {
        EXPECT_FALSE(exists_at(target / folder)) << folder;
    }
    EXPECT_FALSE(row("file-jane-notes"));
    EXPECT_FALSE(cursor());
}

// Sign-out during a run: the wipe waits for the run, which cannot refresh its way back in,
// then removes the managed folders and the sync data.
TEST_F(SyncRunTest, SignoutDuringARunWipesAfterItEnds) {
    ASSERT_TRUE(engine->run_sync());
    const auto contacts = drive / "Contacts";
    ASSERT_TRUE(std::filesystem::exists(contacts));
    std::ofstream(drive / "outside.txt") << "mine";
    dev_service::FaultRule slow;
    slow.method = "GET";
    slow.path = "/v2/desktop/sync/changes";
    slow.delay = std::chrono::milliseconds(1000);
    service->add_fault(slow);
    auto run = std::async(std::launch::async, [this] { return engine->run_sync(); });
    while (!engine->run_in_progress()) std::this_thread::yield();

    AppState state;
    state.db = db;
    state.api_client = client;
    ASSERT_TRUE(db->set_setting("drive_folder_path", drive.string()));
    DriveTreeWipe wipe(ops->services(), engine->maintenance());
    commands::SessionEndParts parts;
    parts.conflicts = &engine->pending_conflicts();
    parts.wipe = &wipe;
    commands::signout(state, parts);

    EXPECT_EQ(run.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_FALSE(std::filesystem::exists(contacts));
    EXPECT_TRUE(std::filesystem::exists(drive / "outside.txt"));
    EXPECT_FALSE(row("file-jane-notes"));
    EXPECT_FALSE(cursor());
    EXPECT_FALSE(client->get_access_token());
    auto after = engine->run_sync();
    EXPECT_FALSE(after);
}

}  // namespace
}  // namespace quorvy::sync_test
