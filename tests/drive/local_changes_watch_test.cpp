// The local-change pipeline behind the real inotify watcher on a temporary drive, its rows sent
// to the dev service by the change-queue processor: what a user's create, edit, rename, move and
// delete reach the server as, that a deleted contact folder comes back without a request, that
// the program's own writes are not echoed, and how the watcher is started and stopped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <string_view>

#include "app/app_state.h"
#include "commands/auth_commands.h"
#include "drive/local_changes_fixture.h"
#include "platform/cloud_files/fuse_backend.h"
#include "sync/engine/engine_sync_control.h"
#include "sync/local/change_queue.h"
#include "sync/local/echo_registry.h"
#include "sync/local/watcher_slot.h"

namespace quorvy::drive_test {
namespace {

class WatchedDrive : public LocalChangesTest {
  protected:
    void SetUp() override {
        LocalChangesTest::SetUp();
        if (HasFatalFailure()) return;
        watcher = std::make_shared<FileWatcher>(drive, parts());
        watcher->start();
        ASSERT_TRUE(watcher->is_running());
    }

    void TearDown() override {
        if (watcher) watcher->stop();
    }

    std::uint32_t process() {
        OfflineQueueProcessor processor(*db, *api, clock);
        auto done = processor.process_offline_queue(drive);
        EXPECT_TRUE(done) << done.error().to_string();
        return done.value_or(0);
    }

    // Waits until the pending rows hold one of `operation` for the native relative path.
    bool queued_eventually(const std::string& operation, const std::string& rel) {
        return eventually([&] {
            for (const auto& q : queued()) {
                if (q.operation == operation && q.local_path == abs(rel)) return true;
            }
            return false;
        });
    }

    // The same for a deletion, which waits out the rename window on the clock: time moves on while
    // it is awaited, since the removal is stamped whenever the pipeline gets to it.
    bool deletion_queued_eventually(const std::string& rel) {
        return eventually([&] {
            clock.advance(LocalChangeTimings{}.rename_window);
            for (const auto& q : queued()) {
                if (q.operation == "delete" && q.local_path == abs(rel)) return true;
            }
            return false;
        });
    }

    int requests(const std::string& method, const std::string& prefix) const {
        int n = 0;
        for (const auto& r : service->requests())
            n += r.method == method && r.path.starts_with(prefix);
        return n;
    }

    // The service's file named `name`, or null.
    nlohmann::json server_file(const std::string& name) const {
        const auto state = service->state();
        for (const auto& f : state["files"]) {
            if (f.value("name", "") == name && !f.value("isDeleted", false)) return f;
        }
        return nullptr;
    }

    std::shared_ptr<FileWatcher> watcher;
};

TEST_F(WatchedDrive, ACreatedFileIsUploadedAnEditSentAndADeletionDeletesIt) {
    write_file("Contacts/Jane Doe/Report.txt", "quarterly figures");
    std::ofstream(drive / "Contacts/Jane Doe/Notes.txt", std::ios::app) << "Done.\n";
    ASSERT_TRUE(queued_eventually("upload", "Contacts/Jane Doe/Report.txt"));
    ASSERT_TRUE(queued_eventually("update", "Contacts/Jane Doe/Notes.txt"));
    // Queued changes ask for a sync and tell the page once their rows are stored: once per batch
    // of events, and both changes may have come in one.
    EXPECT_TRUE(eventually([&] { return sync_requests >= 1 && files_changed() >= 1; }));

    EXPECT_EQ(process(), 2u);
    const auto report = server_file("Report.txt");
    ASSERT_FALSE(report.is_null());
    EXPECT_EQ(report.value("contact", ""), "contact-jane");
    EXPECT_EQ(service->file_content(report["_id"]), "quarterly figures");
    EXPECT_EQ(service->file_content("file-jane-notes"), std::string(kNotesText) + "Done.\n");

    // Queued once the removal has waited out the rename window.
    fs::remove(drive / "Contacts/Jane Doe/Report.txt");
    ASSERT_TRUE(deletion_queued_eventually("Contacts/Jane Doe/Report.txt"));
    EXPECT_EQ(queued().size(), 1u);
    EXPECT_EQ(process(), 1u);
    EXPECT_TRUE(server_file("Report.txt").is_null());
}

TEST_F(WatchedDrive, ARenameWithinAFolderIsOneRenameOnTheServer) {
    fs::rename(drive / "Contacts/Jane Doe/Notes.txt", drive / "Contacts/Jane Doe/Call notes.txt");
    ASSERT_TRUE(queued_eventually("rename", "Contacts/Jane Doe/Call notes.txt"));
    const auto rows = queued();
    ASSERT_EQ(rows.size(), 1u) << ::testing::PrintToString(rows);
    EXPECT_EQ(rows[0].entity_id, "file-jane-notes");
    EXPECT_EQ(files_changed(), 0);

    EXPECT_EQ(process(), 1u);
    EXPECT_EQ(server_file("Notes.txt"), nullptr);
    EXPECT_EQ(server_file("Call notes.txt").value("_id", ""), "file-jane-notes");
    EXPECT_EQ(requests("DELETE", "/v2/desktop/files"), 0);
    EXPECT_EQ(requests("POST", "/v2/desktop/files/upload-url"), 0);
}

TEST_F(WatchedDrive, AMoveToAnotherFolderIsADeletionAndAnUpload) {
    store_row("folder-jane-tax", "folder", "Contacts\\Jane Doe\\Tax Returns");
    fs::create_directories(drive / "Contacts/Jane Doe/Tax Returns");
    fs::rename(drive / "Contacts/Jane Doe/Notes.txt",
               drive / "Contacts/Jane Doe/Tax Returns/Notes.txt");
    ASSERT_TRUE(queued_eventually("upload", "Contacts/Jane Doe/Tax Returns/Notes.txt"));
    ASSERT_TRUE(deletion_queued_eventually("Contacts/Jane Doe/Notes.txt"));
    EXPECT_EQ(queued().size(), 2u) << ::testing::PrintToString(queued());

    EXPECT_EQ(process(), 2u);
    EXPECT_EQ(requests("DELETE", "/v2/desktop/files/file-jane-notes"), 1);
    const auto moved = server_file("Notes.txt");
    ASSERT_FALSE(moved.is_null());
    EXPECT_NE(moved.value("_id", ""), "file-jane-notes");
    EXPECT_EQ(moved.value("folderId", ""), "folder-jane-tax");
    EXPECT_EQ(service->file_content(moved["_id"]), kNotesText);
}

TEST_F(WatchedDrive, ADeletedContactFolderComesBackAndNothingReachesTheServer) {
    fs::remove_all(drive / "Contacts/Jane Doe");
    ASSERT_TRUE(eventually([&] { return fs::is_directory(drive / "Contacts/Jane Doe"); }));
    // Events are handled in order: once the marker is queued, the deletion's are done with.
    write_file("General/marker.txt", "m");
    ASSERT_TRUE(queued_eventually("upload", "General/marker.txt"));
    EXPECT_EQ(queued().size(), 1u) << ::testing::PrintToString(queued());
    EXPECT_EQ(status_of("file-jane-notes"), "synced");

    // Only the marker reaches the service.
    EXPECT_EQ(process(), 1u);
    EXPECT_EQ(requests("DELETE", "/"), 0);
    EXPECT_EQ(requests("POST", "/v2/desktop/files/upload-url"), 1);
    EXPECT_FALSE(server_file("Notes.txt").is_null());
}

TEST_F(WatchedDrive, TheProgramsOwnWritesAreNotEchoed) {
    {
        // A suppressed folder covers what is written inside it.
        ScopedSuppression folder(registry, "Contacts\\Jane Doe\\Downloads");
        ScopedSuppression notes(registry, kNotesRel);
        write_file("Contacts/Jane Doe/Downloads/Letter.txt", "from the server");
        std::ofstream(drive / "Contacts/Jane Doe/Notes.txt") << "the server's new version";
    }
    write_file("General/marker.txt", "m");
    ASSERT_TRUE(queued_eventually("upload", "General/marker.txt"));
    EXPECT_EQ(queued().size(), 1u) << ::testing::PrintToString(queued());
    EXPECT_EQ(status_of("file-jane-notes"), "synced");
}

// The registry as the watcher sees it, noting which paths it asked about: it asks as it reads.
class ReadPaths final : public EchoSuppression {
  public:
    explicit ReadPaths(EchoSuppression& registry) : registry_(registry) {}
    void suppress_path(std::string_view path) override { registry_.suppress_path(path); }
    void release_path(std::string_view path) override { registry_.release_path(path); }
    bool is_path_suppressed(std::string_view path) override {
        {
            std::lock_guard lock(mutex_);
            asked_.emplace(path);
        }
        return registry_.is_path_suppressed(path);
    }
    void begin_global_window() override { registry_.begin_global_window(); }
    void end_global_window() override { registry_.end_global_window(); }
    SuppressionSnapshot snapshot() override { return registry_.snapshot(); }

    bool was_read(const std::string& path) {
        std::lock_guard lock(mutex_);
        return asked_.contains(path);
    }

  private:
    EchoSuppression& registry_;
    std::mutex mutex_;
    std::set<std::string, std::less<>> asked_;
};

// A burst as the task meets it when it falls behind: the task is held (the test holds the
// database) until the watcher has read the whole burst, and the grace of the program's own writes
// is over before the task gets to them. The program's writes among many user files still come
// back as nothing and every user file is queued once; a user's edit of a file the program wrote,
// made after its grace, is queued.
TEST_F(LocalChangesTest, ProgramWritesAmongABurstOfUserFilesAreNotQueuedWhenHandledLate) {
    constexpr int kUserFiles = 300;
    auto later = std::make_shared<ManualClock>();
    EchoSuppressionRegistry own(later);
    ReadPaths watcher_view(own);
    auto p = parts();
    p.suppression = &own;
    fs::create_directories(drive / "Contacts/Jane Doe/Burst");
    // Room for the whole burst, so that the watcher reads all of it while the task is held.
    FileWatcher watcher(drive, p, LocalWatcherSettings{4096, &watcher_view});
    watcher.start();
    ASSERT_TRUE(watcher.is_running());

    auto held = db->begin_write_batch();
    for (int i = 0; i < kUserFiles; ++i) {
        write_file(fmt::format("Contacts/Jane Doe/Burst/user-{:03}.txt", i), "the user's");
        if (i % 3 == 0) {
            ScopedSuppression writing(own,
                                      fmt::format("Contacts\\Jane Doe\\Burst\\own-{:03}.txt", i));
            write_file(fmt::format("Contacts/Jane Doe/Burst/own-{:03}.txt", i), "the program's");
        }
    }
    write_file("Contacts/Jane Doe/Burst/zz-last.txt", "the user's");
    EXPECT_TRUE(eventually(
        [&] { return watcher_view.was_read("Contacts\\Jane Doe\\Burst\\zz-last.txt"); }));
    later->advance(std::chrono::hours(1));
    ASSERT_TRUE(held.end());

    const auto upload_queued = [&](const std::string& rel) {
        return eventually([&] {
            for (const auto& q : queued()) {
                if (q.operation == "upload" && q.local_path == abs(rel)) return true;
            }
            return false;
        });
    };
    // Handled in order: once the last file is queued, so is everything before it.
    ASSERT_TRUE(upload_queued("Contacts/Jane Doe/Burst/zz-last.txt"));
    const auto rows_for = [&](const std::string& part) {
        std::multiset<std::string> paths;
        for (const auto& q : queued()) {
            if (q.local_path && q.local_path->find(part) != std::string::npos) {
                paths.insert(*q.local_path);
            }
        }
        return paths;
    };
    EXPECT_TRUE(rows_for("/own-").empty()) << ::testing::PrintToString(rows_for("/own-"));
    const auto user_rows = rows_for("/Burst/");
    EXPECT_EQ(user_rows.size(), kUserFiles + 1u);
    EXPECT_EQ(std::set<std::string>(user_rows.begin(), user_rows.end()).size(), user_rows.size());

    std::ofstream(drive / "Contacts/Jane Doe/Burst/own-000.txt", std::ios::app) << ", edited";
    ASSERT_TRUE(upload_queued("Contacts/Jane Doe/Burst/own-000.txt"));
    EXPECT_EQ(rows_for("/own-").size(), 1u);
}

class IdleRunner final : public SyncRunner {
  public:
    Result<void, SyncError> run_sync() override { return {}; }
};

TEST_F(WatchedDrive, SignInStartsTheWatcherOnceAndSessionEndAndShutdownStopIt) {
    watcher->stop();
    auto scheduler = std::make_shared<SyncScheduler>(std::make_shared<IdleRunner>(), 3600);
    EngineSyncControl control(nullptr, scheduler, nullptr, watcher);
    control.start_file_watcher();
    control.start_file_watcher();
    EXPECT_TRUE(watcher->is_running());
    EXPECT_EQ(watcher->root(), drive);

    // A watcher stuck on a full channel: stopping does not wait for a reader.
    for (int i = 0; i < 2000; ++i) write_file("General/f" + std::to_string(i), "x");
    const auto before = std::chrono::steady_clock::now();
    control.shutdown();
    EXPECT_FALSE(watcher->is_running());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 60s);

    // clear_session and signout stop it through the session's teardown.
    auto state = std::make_shared<AppState>();
    state->db = db;
    ApiClientOptions options = api->options();
    state->api_client = std::make_shared<ApiClient>(options);
    state->file_watcher = watcher;
    commands::CommandRegistry registry_of_commands;
    commands::register_auth_commands(registry_of_commands);
    const auto* clear = registry_of_commands.find("clear_session");
    ASSERT_NE(clear, nullptr);
    watcher->start(drive);
    ASSERT_TRUE(watcher->is_running());
    auto args = commands::CommandArgs::read("clear_session", clear->args, nlohmann::json::object());
    ASSERT_TRUE(args);
    EXPECT_TRUE(clear->body(commands::CommandContext("clear_session", *args, state)));
    EXPECT_FALSE(watcher->is_running());

    // Started again, it watches as before.
    exec_sql("DELETE FROM change_queue");
    watcher->start(drive);
    write_file("General/after.txt", "a");
    EXPECT_TRUE(queued_eventually("upload", "General/after.txt"));
}

}  // namespace
}  // namespace quorvy::drive_test

namespace quorvy::drive_test {
namespace {

// The watcher over the drive mounted for real, as after a start of the program: its sync root is
// the FUSE drive, connected by the watcher's own start.
class MountedWatchedDrive : public LocalChangesTest {
  protected:
    void SetUp() override {
        if (!cloud_files::fuse_backend_usable()) {
            GTEST_SKIP() << "FUSE cannot mount here (/dev/fuse not usable, or neither root nor "
                            "fusermount3)";
        }
        LocalChangesTest::SetUp();
        if (HasFatalFailure()) return;
        CloudFilterSettings settings;
        settings.connect_attempts = 1;
        settings.recovery_delay = 0ms;
        filter =
            std::make_shared<CloudFilter>(cloud_files::make_fuse_cloud_files(), settings, registry);
        filter->set_context({api, db});
    }

    void TearDown() override {
        if (watcher) watcher->stop();
        watcher.reset();
        if (filter) filter->stop_sync_root(drive);
    }

    void start_watcher() {
        auto p = parts();
        p.drive.sync_root = filter;
        watcher = std::make_shared<FileWatcher>(drive, std::move(p));
        watcher->start();
    }

    bool upload_queued_eventually(const std::string& rel) {
        return eventually([&] {
            for (const auto& q : queued()) {
                if (q.operation == "upload" && q.local_path == abs(rel)) return true;
            }
            return false;
        });
    }

    std::shared_ptr<CloudFilter> filter;
    std::shared_ptr<FileWatcher> watcher;
};

// Mounts the drive in a daemon of its own and kills it (SIGKILL), as a crash does: the mount
// point is left answering ENOTCONN.
void leave_stale_mount(const fs::path& folder) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::string program = QUORVY_STALE_MOUNT_DAEMON;
    std::string target = folder.string();
    char* argv[] = {program.data(), target.data(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    ::close(out[1]);
    std::string said;
    char buf[64];
    for (ssize_t n;
         said.find('\n') == std::string::npos && (n = ::read(out[0], buf, sizeof buf)) > 0;)
        said.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_EQ(said, "mounted\n");
    struct statfs fs_info {};
    ASSERT_NE(::statfs(folder.c_str(), &fs_info), 0);
    ASSERT_EQ(errno, ENOTCONN);
}

TEST_F(MountedWatchedDrive, AStartAfterACrashDetachesTheDeadMountMountsAndWatchesTheLiveOne) {
    leave_stale_mount(drive);
    if (HasFatalFailure()) return;
    start_watcher();
    EXPECT_TRUE(filter->is_connected());
    // The drive reads at once, through the new mount.
    std::ifstream notes(drive / "Contacts" / "Jane Doe" / "Notes.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(notes), {}), kNotesText);
    test::write_file(drive / "Contacts" / "Jane Doe" / "Report.txt", "after the crash");
    EXPECT_TRUE(upload_queued_eventually("Contacts/Jane Doe/Report.txt"));
}

TEST_F(MountedWatchedDrive, AFileWrittenAfterTheDriveWasMountedAgainIsQueued) {
    start_watcher();
    ASSERT_TRUE(filter->is_connected());
    ASSERT_TRUE(watcher->is_running());
    filter->disconnect();
    ASSERT_TRUE(filter->start_sync_root(drive));
    test::write_file(drive / "Contacts" / "Jane Doe" / "Report.txt", "after the remount");
    EXPECT_TRUE(upload_queued_eventually("Contacts/Jane Doe/Report.txt"));
}

}  // namespace
}  // namespace quorvy::drive_test
