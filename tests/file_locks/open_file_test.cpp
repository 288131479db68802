// open_file and the opened-file monitor: the file is handed to a launcher script whose child
// holds it open for a while (as an editor would); the monitor gives the lock back once the /proc
// scan finds nobody holding it. Also the "file in use" probe itself.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>

#include "lock_support.h"
#include "platform/desktop/xdg_opener.h"
#include "platform/file_in_use.h"
#include "sync/drive/cloud_filter.h"
#include "sync/drive/sidecar.h"
#include "test_support/recording_cloud_files.h"

namespace quorvy::file_locks_test {
namespace {

using nlohmann::json;

const std::string kFile = "file-jane-notes";
const std::string kLockPath = "/v2/desktop/files/file-jane-notes/lock";

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An open file has two loops on the clock: its renewal and its monitor.
constexpr std::size_t kLoops = 2;
const sync::FileLockTimings kTimings = fast_timings();

class OpenFileTest : public LockTest {
  protected:
    std::filesystem::path file() const { return drive() / "Contacts" / "Jane" / "Notes.txt"; }

    void SetUp() override {
        LockTest::SetUp();
        add_row(kFile, std::string("Contacts\\Jane\\Notes.txt"));
        write_file(file(), "Call Jane.\n");
    }

    // The program runs on real time, outside the clock: these wait for what it did.
    bool program_holds_the_file() const {
        return eventually([&] { return platform::is_file_in_use(file()); });
    }
    bool program_closed_the_file() const {
        return eventually([&] { return !platform::is_file_in_use(file()); });
    }

    // The launcher starts the default program in the background and ends, as xdg-open does.
    // The program holds the file open for `seconds`; with `edit` it then appends a line (after
    // the monitor has read the initial time) and holds it a little longer. Once it closed the
    // file it leaves "<script>.closed" beside the script.
    void launch_with(const std::string& seconds, bool edit = false) {
        const auto script = dir.path() / ("editor-" + seconds + (edit ? "-edit" : ""));
        std::ofstream(script) << "#!/bin/sh\n"
                              << "p=\"${1#file://}\"\n"
                              << "(\n"
                              << "exec 3<\"$p\"\n"
                              << "sleep " << seconds << "\n"
                              << (edit ? "echo edited >>\"$p\"\nsleep 0.2\n" : "")
                              << "exec 3<&-\n: >\"$0.closed\"\n"
                              << ") &\n";
        ::chmod(script.c_str(), 0755);
        use_launcher(script);
    }

    // Opens files through the real opener with `script` as its launcher, waiting for it on the
    // test's clock.
    void use_launcher(const std::filesystem::path& script) {
        desktop.opener_.file_launcher = [script, clock = clock](const std::string& path) {
            return platform::XdgOpener(script.string(), clock, kLaunchBound).open_file(path);
        };
    }

    static constexpr auto kLaunchBound = std::chrono::seconds(2);
};

TEST(FileInUse, SeesAnyProcessHoldingTheFile) {
    TempDir dir;
    const auto path = dir.path() / "held.txt";
    EXPECT_FALSE(platform::is_file_in_use(path));  // missing
    write_file(path, "x");
    EXPECT_FALSE(platform::is_file_in_use(path));
    {
        std::ifstream held(path);
        EXPECT_TRUE(platform::is_file_in_use(path));
        // A renamed file is still the one held.
        std::filesystem::rename(path, dir.path() / "moved.txt");
        EXPECT_TRUE(platform::is_file_in_use(dir.path() / "moved.txt"));
    }
    EXPECT_FALSE(platform::is_file_in_use(dir.path() / "moved.txt"));
}

TEST_F(OpenFileTest, MonitorReleasesOnceTheProgramClosesTheFile) {
    launch_with("1.5");
    auto opened = run("open_file", {{"fileId", kFile}});
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ((*opened)["lock"]["file_id"], kFile);
    EXPECT_EQ((*opened)["lock"]["is_locked"], true);
    EXPECT_EQ(desktop.opener_.files, (std::vector<std::string>{file().string()}));
    EXPECT_TRUE(state->file_locks->monitoring(kFile));

    // While the program holds the file the lock stays, probe after probe.
    ASSERT_TRUE(program_holds_the_file());
    pass(kTimings.monitor_start_delay, kLoops);
    for (int probe = 0; probe < 4; ++probe) pass(kTimings.monitor_poll_interval, kLoops);
    ASSERT_TRUE(clock->await_waiting(kLoops));
    ASSERT_TRUE(program_holds_the_file()) << "the program closed the file too early for the test";
    EXPECT_TRUE(locked_on_server(kFile));
    EXPECT_TRUE(events("lock_auto_released").empty());

    // Two free probes after the program closed it give the lock back.
    ASSERT_TRUE(program_closed_the_file());
    pass(kTimings.monitor_poll_interval, kLoops);
    pass(kTimings.monitor_poll_interval, kLoops);
    ASSERT_TRUE(eventually([&] { return !events("lock_auto_released").empty(); }));
    EXPECT_EQ(events("lock_auto_released"),
              (std::vector<json>{json{{"fileId", kFile}, {"wasModified", false}}}));
    EXPECT_FALSE(locked_on_server(kFile));
    EXPECT_EQ(count("DELETE", kLockPath), 1u);
    EXPECT_FALSE(state->file_locks->renewing(kFile));
    EXPECT_TRUE(eventually([&] { return !state->file_locks->monitoring(kFile); }));
    // The lock ended: nothing of it is kept, and the next call, whatever its file, joins the
    // finished monitor.
    EXPECT_FALSE(state->file_locks->holds(kFile));
    ASSERT_TRUE(run("lock_file", {{"fileId", "file-jane-w2"}}));
    EXPECT_EQ(state->file_locks->threads(), 1u) << "only the new lock's renewal";
}

TEST_F(OpenFileTest, AnEditedFileIsReportedModified) {
    launch_with("0.3", true);
    ASSERT_TRUE(run("open_file", {{"fileId", kFile}}));
    ASSERT_TRUE(program_holds_the_file());
    pass(kTimings.monitor_start_delay, kLoops);  // the monitor reads the file's time
    ASSERT_TRUE(clock->await_waiting(kLoops));
    ASSERT_TRUE(program_closed_the_file());
    pass(kTimings.monitor_poll_interval, kLoops);
    pass(kTimings.monitor_poll_interval, kLoops);
    pass(kTimings.modified_grace, kLoops);  // after asking for a sync
    ASSERT_TRUE(eventually([&] { return !events("lock_auto_released").empty(); }));
    EXPECT_EQ(events("lock_auto_released")[0], (json{{"fileId", kFile}, {"wasModified", true}}));
    EXPECT_FALSE(locked_on_server(kFile));
}

TEST_F(OpenFileTest, UnlockWhileOpenStopsTheMonitorWithoutEvent) {
    launch_with("0.5");
    ASSERT_TRUE(run("open_file", {{"fileId", kFile}}));
    ASSERT_TRUE(run("unlock_file", {{"fileId", kFile}}));
    EXPECT_FALSE(state->file_locks->monitoring(kFile));
    // Past the program's close and two probes: nothing waits that could still release.
    ASSERT_TRUE(program_closed_the_file());
    EXPECT_EQ(clock->waiting(), 0u);
    clock->advance(1200ms);
    EXPECT_TRUE(events("lock_auto_released").empty());
    EXPECT_EQ(count("DELETE", kLockPath), 1u);
}

TEST_F(OpenFileTest, ASecondOpenKeepsItsLockWhenTheFirstProgramCloses) {
    launch_with("0.2");
    ASSERT_TRUE(run("open_file", {{"fileId", kFile}}));
    launch_with("2");
    ASSERT_TRUE(run("open_file", {{"fileId", kFile}}));
    // The first program closes long before the second: the lock stays with the second open.
    ASSERT_TRUE(
        eventually([&] { return std::filesystem::exists(dir.path() / "editor-0.2.closed"); }));
    pass(kTimings.monitor_start_delay, kLoops);
    for (int probe = 0; probe < 4; ++probe) pass(kTimings.monitor_poll_interval, kLoops);
    ASSERT_TRUE(clock->await_waiting(kLoops));
    EXPECT_TRUE(locked_on_server(kFile));
    EXPECT_TRUE(state->file_locks->renewing(kFile));
    EXPECT_EQ(count("DELETE", kLockPath), 0u);
    ASSERT_TRUE(program_closed_the_file());
    pass(kTimings.monitor_poll_interval, kLoops);
    pass(kTimings.monitor_poll_interval, kLoops);
    ASSERT_TRUE(eventually([&] { return !events("lock_auto_released").empty(); }));
    EXPECT_FALSE(locked_on_server(kFile));
    ASSERT_TRUE(eventually([&] { return !state->file_locks->monitoring(kFile); }));
    EXPECT_EQ(clock->waiting(), 0u);
    clock->advance(300ms);
    EXPECT_EQ(events("lock_auto_released").size(), 1u);
    EXPECT_EQ(count("DELETE", kLockPath), 1u);
}

TEST_F(OpenFileTest, LockIsGivenBackWhenALaterStepFails) {
    add_row("file-jane-w2", std::nullopt);
    const auto no_handler = dir.path() / "no-handler";
    struct Case {
        const char* name;
        std::string file_id;
        std::function<void()> arrange;
        std::string error_prefix;
    };
    const std::vector<Case> cases = {
        {"no local path", "file-jane-w2", [] {}, "File has no local path"},
        {"download fails", kFile,
         [&] {
             std::filesystem::remove(file());
             dev_service::FaultRule broken;
             broken.method = "GET";
             broken.path = "/v2/desktop/files/" + kFile + "/download";
             broken.status = 500;
             service->add_fault(broken);
         },
         "Failed to get download URL: "},
        {"program not started", kFile,
         [&] {
             write_file(file(), "Call Jane.\n");
             desktop.opener_.file_launcher = [](const std::string&) -> Result<void, std::string> {
                 return make_unexpected(std::string("no handler"));
             };
         },
         "Failed to open file: no handler"},
        // xdg-open's answer when no program handles the file's type.
        {"launcher fails", kFile,
         [&] {
             std::ofstream(no_handler) << "#!/bin/sh\nexit 3\n";
             ::chmod(no_handler.c_str(), 0755);
             use_launcher(no_handler);
         },
         "Failed to open file: Launcher " + no_handler.string() + " " +
             platform::file_url(file().string()) + " failed with 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        service->clear_requests();
        auto opened = run("open_file", {{"fileId", c.file_id}});
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().rfind(c.error_prefix, 0), 0u) << opened.error();
        EXPECT_EQ(count("POST", "/v2/desktop/files/" + c.file_id + "/lock"), 1u);
        EXPECT_EQ(count("DELETE", "/v2/desktop/files/" + c.file_id + "/lock"), 1u);
        EXPECT_FALSE(locked_on_server(c.file_id));
        EXPECT_FALSE(state->file_locks->renewing(c.file_id));
        EXPECT_FALSE(state->file_locks->monitoring(c.file_id));
    }
}

// Where no desktop launcher is set up, xdg-open may run the program itself and end only when it
// does: the open waits for it no longer than its bound.
TEST_F(OpenFileTest, ALauncherStillRunningAtItsBoundCountsAsStarted) {
    const auto fifo = dir.path() / "program-ends";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto script = dir.path() / "foreground-launcher";
    std::ofstream(script) << "#!/bin/sh\nread _ <\"" << fifo.string() << "\"\n";
    ::chmod(script.c_str(), 0755);
    use_launcher(script);

    auto opening = std::async(std::launch::async, [&] {
        return run("open_file", {{"fileId", kFile}});
    });
    ASSERT_TRUE(clock->await_waiting(2));  // the lock's renewal and the wait for the launcher
    EXPECT_EQ(opening.wait_for(0s), std::future_status::timeout);
    EXPECT_FALSE(state->file_locks->monitoring(kFile));
    clock->advance(kLaunchBound);
    auto opened = opening.get();
    std::ofstream(fifo) << "\n";  // the program ends
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ((*opened)["lock"]["is_locked"], true);
    EXPECT_TRUE(state->file_locks->monitoring(kFile));
}

// The service holds the release of one file for a minute: meanwhile another file opens.
TEST_F(OpenFileTest, ASlowReleaseHoldsUpNoOtherFile) {
    const std::string other = "file-jane-w2";
    add_row(other, std::string("Contacts\\Jane\\W2.txt"));
    write_file(drive() / "Contacts" / "Jane" / "W2.txt", "W2\n");
    launch_with("0.1");
    dev_service::FaultRule slow;
    slow.method = "DELETE";
    slow.path = kLockPath;
    slow.delay = 60s;
    service->add_fault(slow);

    ASSERT_TRUE(run("open_file", {{"fileId", kFile}}));
    ASSERT_TRUE(
        eventually([&] { return std::filesystem::exists(dir.path() / "editor-0.1.closed"); }));
    pass(kTimings.monitor_start_delay, kLoops);
    pass(kTimings.monitor_poll_interval, kLoops);
    pass(kTimings.monitor_poll_interval, kLoops);
    // The service has the release request and holds it.
    ASSERT_TRUE(eventually([&] { return count("DELETE", kLockPath) == 1; }));

    auto opened = run("open_file", {{"fileId", other}});
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ((*opened)["lock"]["is_locked"], true);
    EXPECT_TRUE(state->file_locks->monitoring(other));
    EXPECT_TRUE(events("lock_auto_released").empty()) << "the open waited for the slow release";
    EXPECT_TRUE(state->file_locks->monitoring(kFile));

    // Once the service lets the request go (here by shutting down), the first release ends.
    service->stop();
    ASSERT_TRUE(eventually([&] { return !events("lock_auto_released").empty(); }));
    EXPECT_EQ(events("lock_auto_released"),
              (std::vector<json>{json{{"fileId", kFile}, {"wasModified", false}}}));
}

TEST_F(OpenFileTest, AMissingOrStubFileIsDownloadedBeforeItOpens) {
    launch_with("0.1");
    const auto server_copy = service->file_content(kFile).value();
    SidecarMetadata stub;
    stub.id = kFile;
    stub.name = "Notes.txt";
    stub.remote_updated_at = "2026-01-01T00:00:00Z";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string opened_content;
        std::size_t downloads;
    };
    const std::vector<Case> cases = {
        {"ordinary local file", [] {}, "Call Jane.\n", 0},
        {"missing", [&] { std::filesystem::remove(file()); }, server_copy, 1},
        {"stub", [&] { write_file(file(), write_sidecar_metadata(stub)); }, server_copy, 1},
        {"missing while the row says downloaded",
         [&] {
             std::filesystem::remove(file());
             ASSERT_TRUE(state->db->update_sync_state(
                 kFile, [](SyncState& row) { row.is_downloaded = true; }));
         },
         server_copy, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(
            state->db->update_sync_state(kFile, [](SyncState& row) { row.is_downloaded = false; }));
        c.arrange();
        service->clear_requests();
        auto opened = run("open_file", {{"fileId", kFile}});
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(count("GET", "/v2/desktop/files/" + kFile + "/download"), c.downloads);
        EXPECT_EQ(file_text(file()), c.opened_content);
        EXPECT_EQ(desktop.opener_.files.back(), file().string());
        if (c.downloads > 0) {
            EXPECT_TRUE(state->db->get_sync_state(kFile).value()->is_downloaded);
        }
        ASSERT_TRUE(run("unlock_file", {{"fileId", kFile}}));
    }
}

// With on-demand files connected, a row the server gave no size gets no placeholder (one of a
// guessed size never reads): the file is downloaded as a stub would be.
TEST_F(OpenFileTest, AFileOfUnknownSizeIsDownloadedNotMadeAnEmptyPlaceholder) {
    launch_with("0.1");
    auto backend = std::make_shared<testing::RecordingCloudFiles>();
    CloudFilterSettings settings;
    settings.clock = clock;
    settings.connect_retry_delay = std::chrono::milliseconds(0);
    settings.recovery_delay = std::chrono::milliseconds(0);
    state->cloud_filter = std::make_shared<CloudFilter>(backend, settings, *state->echo_registry);
    state->cloud_filter->set_context({nullptr, state->db});
    ASSERT_TRUE(state->cloud_filter->start_sync_root(drive()));
    std::filesystem::remove(file());

    auto opened = run("open_file", {{"fileId", kFile}});
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(count("GET", "/v2/desktop/files/" + kFile + "/download"), 1u);
    EXPECT_EQ(file_text(file()), service->file_content(kFile).value());
    EXPECT_TRUE(backend->calls_starting("create").empty());
    ASSERT_TRUE(run("unlock_file", {{"fileId", kFile}}));
    state->cloud_filter->disconnect();
}

TEST_F(OpenFileTest, LockOutcomesBeforeOpening) {
    auto unknown = run("open_file", {{"fileId", "file-unknown"}});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "File not found in sync state");
    EXPECT_TRUE(service->requests().empty());

    // Held by another user: nothing opens.
    ASSERT_TRUE(service->lock_file_as(kFile, "user-bob"));
    auto conflict = run("open_file", {{"fileId", kFile}});
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().rfind("File is being edited by another user: ", 0), 0u)
        << conflict.error();
    EXPECT_TRUE(desktop.opener_.files.empty());
    EXPECT_FALSE(state->file_locks->renewing(kFile));

    // Any other lock failure opens the file without a lock or monitor.
    dev_service::FaultRule forbidden;
    forbidden.method = "POST";
    forbidden.path = kLockPath;
    forbidden.status = 403;
    service->add_fault(forbidden);
    auto unlocked = run("open_file", {{"fileId", kFile}});
    ASSERT_TRUE(unlocked) << unlocked.error();
    EXPECT_EQ(*unlocked, (json{{"lock", nullptr}}));
    EXPECT_EQ(desktop.opener_.files.size(), 1u);
    EXPECT_FALSE(state->file_locks->monitoring(kFile));
}

}  // namespace
}  // namespace quorvy::file_locks_test
