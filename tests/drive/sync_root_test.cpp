// The sync-root sequence and the callbacks, against a scripted backend (no mount).
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>

#include "drive/drive_fixture.h"
#include "drive/scripted_backend.h"
#include "test_support/virtual_time.h"

namespace quorvy::drive_test {
namespace {

using namespace std::chrono_literals;

// Whether thread `tid` of this process sleeps in the kernel, as a thread waiting for a lock does.
bool thread_is_sleeping(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "tid (name) state ...": the name may hold blanks and parentheses.
    const auto name_end = stat.rfind(')');
    return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'S';
}

class SyncRootTest : public ::testing::Test {
  protected:
    void make_filter(bool with_context = true) {
        CloudFilterSettings settings;
        settings.icon_folder = tmp_.path() / "data";
        settings.clock = clock_;
        filter_ = std::make_unique<CloudFilter>(backend_, settings, suppression_);
        made_at_ = clock_->steady_now();
        if (with_context) filter_->set_context({nullptr, nullptr});
    }

    // Starts `root` on one thread and holds the start inside connect number `held_connect`; then
    // calls stop_sync_root on a second thread and lets the start go on only once that stop waits
    // (or, were it not to wait, has returned). What the start answered.
    // Starts `root`; the waits between attempts pass on virtual time.
    bool start(const fs::path& root) {
        return testing::run_leaping(*clock_, [&] { return filter_->start_sync_root(root); });
    }

    // The time the filter waited since it was made.
    SteadyDuration slept() const { return clock_->steady_now() - made_at_; }

    bool start_with_a_stop_racing(const fs::path& root, int held_connect) {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false, released = false;
        backend_->on_connect = [&](int number) {
            if (number != held_connect) return;
            std::unique_lock lock(mutex);
            held = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        };
        const auto release = [&] {
            std::lock_guard lock(mutex);
            released = true;
            changed.notify_all();
        };
        auto starting = std::async(std::launch::async, [&] { return start(root); });
        bool reached = false;
        {
            std::unique_lock lock(mutex);
            reached = changed.wait_for(lock, 60s, [&] { return held; });
        }
        EXPECT_TRUE(reached) << "the start never reached connect " << held_connect;
        std::atomic<pid_t> stopper{0};
        std::atomic<bool> stopped{false};
        std::thread stop([&] {
            stopper = ::gettid();
            filter_->stop_sync_root(root);
            stopped = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (reached && !stopped && std::chrono::steady_clock::now() < deadline &&
               !(stopper != 0 && thread_is_sleeping(stopper))) {
            std::this_thread::sleep_for(1ms);
        }
        release();
        const bool started = starting.get();
        stop.join();
        backend_->on_connect = nullptr;
        return started;
    }

    TempDir tmp_;
    std::shared_ptr<ScriptedBackend> backend_ = std::make_shared<ScriptedBackend>();
    EchoSuppressionRegistry suppression_;
    std::unique_ptr<CloudFilter> filter_;
    SteadyTime made_at_;
    std::shared_ptr<ManualClock> clock_ =
        std::make_shared<ManualClock>(SystemTime(std::chrono::seconds(1'700'000'000)));
};

TEST_F(SyncRootTest, StartsOnceAndStaysConnected) {
    make_filter();
    const auto root = tmp_.path() / "Drive";
    EXPECT_TRUE(start(root));
    EXPECT_TRUE(start(root));
    EXPECT_EQ(backend_->connects, 1);
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_TRUE(fs::exists(tmp_.path() / "data" / "QuorvyDrive.ico"));
    filter_->stop_sync_root(root);
    EXPECT_FALSE(filter_->is_connected());
    EXPECT_EQ(backend_->disconnects, 1);
    // Stop when never connected: no disconnect, the unregistration is still made.
    const int unregisters = backend_->unregisters;
    filter_->stop_sync_root(root);
    EXPECT_EQ(backend_->disconnects, 1);
    EXPECT_EQ(backend_->unregisters, unregisters + 1);
}

TEST_F(SyncRootTest, WithoutContextNothingIsTried) {
    make_filter(false);
    const auto root = tmp_.path() / "Drive";
    EXPECT_FALSE(start(root));
    EXPECT_EQ(backend_->registers, 0);
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(SyncRootTest, StaleRegistrationIsClearedAndConnectedAgain) {
    make_filter();
    backend_->connect_failures = 5;
    EXPECT_TRUE(start(tmp_.path() / "Drive"));
    EXPECT_EQ(backend_->connects, 6);
    EXPECT_GE(backend_->unregisters, 1);
    EXPECT_EQ(slept(), 4 * 400ms + 300ms);
}

TEST_F(SyncRootTest, AFailedStartIsNotRepeatedDuringTheCooldown) {
    make_filter();
    const auto root = tmp_.path() / "Drive";
    backend_->connect_failures = 1000;
    EXPECT_FALSE(start(root));
    EXPECT_EQ(backend_->connects, 15);  // first try, recovery, last chance
    const auto waited = slept();
    EXPECT_FALSE(start(root));
    EXPECT_EQ(backend_->connects, 15);  // answered at once, without sleeping
    EXPECT_EQ(slept(), waited);
    clock_->advance(61s);
    backend_->connect_failures = 0;
    EXPECT_TRUE(start(root));
    // A stop also ends the cool-down (the drive move starts a new root at once).
    filter_->stop_sync_root(root);
    backend_->connect_failures = 1000;
    EXPECT_FALSE(start(root));
    filter_->stop_sync_root(root);
    backend_->connect_failures = 0;
    EXPECT_TRUE(start(root));
}

// A stop that comes while a start is in progress waits for it and then stops what it made:
// nothing stays connected behind the stop's back, and the stop ends the cool-down of a start that
// failed meanwhile.
TEST_F(SyncRootTest, AStopDuringAStartWaitsForItAndUndoesIt) {
    make_filter();
    const auto root = tmp_.path() / "Drive";
    const std::vector<std::string> connect_then_stop = {"connect", "disconnect", "unregister"};

    EXPECT_TRUE(start_with_a_stop_racing(root, 1));
    EXPECT_FALSE(filter_->is_connected());
    EXPECT_EQ(backend_->live_connections(), 0);
    auto calls = backend_->calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()), connect_then_stop)
        << ::testing::PrintToString(calls);
    EXPECT_TRUE(start(root));
    EXPECT_EQ(backend_->live_connections(), 1);
    filter_->stop_sync_root(root);

    // Held in its last connect, the start fails after the stop was called: no cool-down stays.
    backend_->connect_failures = 1000;
    EXPECT_FALSE(start_with_a_stop_racing(root, backend_->connects + 15));
    EXPECT_FALSE(filter_->is_connected());
    calls = backend_->calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
              (std::vector<std::string>{"connect refused", "unregister"}));
    backend_->connect_failures = 0;
    const int connects = backend_->connects;
    EXPECT_TRUE(start(root));
    EXPECT_EQ(backend_->connects, connects + 1);
    EXPECT_EQ(backend_->live_connections(), 1);
}

TEST_F(SyncRootTest, AnUnavailableBackendIsNeverConnected) {
    backend_->available = false;
    make_filter();
    EXPECT_FALSE(start(tmp_.path() / "Drive"));
    EXPECT_EQ(backend_->connects, 0);
    EXPECT_FALSE(filter_->is_on_demand_supported());
}

TEST_F(SyncRootTest, RootKeyAndRelativePaths) {
    make_filter();
    const auto root = tmp_.path() / "My Drive" / "";
    ASSERT_TRUE(start(root));
    std::string expected = (tmp_.path() / "my drive").string();
    for (auto& c : expected) c = c == '/' ? '\\' : static_cast<char>(std::tolower(c));
    EXPECT_EQ(filter_->registered_root_key(), expected);
    const auto base = tmp_.path() / "My Drive";
    EXPECT_EQ(filter_->callback_relative_path(base / "Contacts" / "JANE"), "contacts\\jane");
    EXPECT_EQ(filter_->callback_relative_path(base), std::nullopt);
    EXPECT_EQ(filter_->callback_relative_path(tmp_.path() / "My Drive2" / "x"), std::nullopt);
    EXPECT_EQ(filter_->callback_relative_path(tmp_.path() / "other"), std::nullopt);
}

TEST_F(SyncRootTest, GuardRefusesOnlyProtectedFoldersThatAreNotSuppressed) {
    make_filter();
    const auto root = tmp_.path() / "Drive";
    ASSERT_TRUE(start(root));
    struct Case {
        std::string rel;
        std::string identity;  // a placeholder's; empty for a plain folder
        bool is_dir;
        bool suppressed;
        bool denied;
    };
    // No database here: only placeholders and the containers' names mark the program's folders.
    const std::vector<Case> cases = {
        {"Contacts", "", true, false, true},
        {"Companies/Acme", "category-acme", true, false, true},
        {"Companies/Mine", "", true, false, false},
        {"contacts", "", true, false, false},
        {"Contacts/Jane/Letters", "folder-letters", true, false, false},
        {"General", "", true, false, false},
        {"Contacts/Jane/a.pdf", "file-a", false, false, false},
        {"Contacts/Jane", "category-jane", true, true, false},
    };
    for (const auto& c : cases) {
        std::optional<ScopedSuppression> own;
        if (c.suppressed) own.emplace(suppression_, c.rel);
        cf::CallbackInfo info;
        info.full_path = root / c.rel;
        info.identity = c.identity;
        backend_->acks.clear();
        filter_->on_notify_delete(info, {c.is_dir});
        filter_->on_notify_rename(info, {c.is_dir, root / "elsewhere"});
        ASSERT_EQ(backend_->acks.size(), 2u);
        const auto want =
            c.denied ? cf::CompletionStatus::AccessDenied : cf::CompletionStatus::Success;
        EXPECT_EQ(backend_->acks[0], want) << c.rel;
        EXPECT_EQ(backend_->acks[1], want) << c.rel;
    }
    // Refused deletes are listed once each, renames not at all.
    cf::CallbackInfo again;
    again.full_path = root / "Contacts";
    filter_->on_notify_delete(again, {true});
    EXPECT_EQ(filter_->take_vetoed_folder_deletes(),
              (std::vector<std::string>{"contacts", "companies\\acme"}));
    EXPECT_TRUE(filter_->take_vetoed_folder_deletes().empty());
}

// Hydration through the dev service with the answers recorded.
class HydrationTest : public SyncRootTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(session_.start_world());
        make_filter(false);
        filter_->set_context({session_.api, session_.db});
    }

    std::string add_file(const std::string& content) {
        dev_service::FileFields fields;
        fields.name = "f.bin";
        fields.content = content;
        return session_.service->create_file(fields).value();
    }

    void fetch(const std::string& id, std::int64_t size) {
        cf::CallbackInfo info;
        info.identity = id;
        info.file_size = size;
        filter_->on_fetch_data(info, {0, size});
    }

    test::World session_;
};

TEST_F(HydrationTest, TransfersTheWholeFileInChunksOfOneMebibyte) {
    const auto content = pattern(2 * 1024 * 1024 + 512 * 1024);
    const auto id = add_file(content);
    SyncState row;
    row.id = id;
    row.type = "file";
    row.name = "f.bin";
    row.local_path = "General\\f.bin";
    ASSERT_TRUE(session_.db->upsert_sync_state(row));
    fetch(id, static_cast<std::int64_t>(content.size()));
    ASSERT_EQ(backend_->transfers.size(), 3u);
    EXPECT_EQ(backend_->transfers[0].offset, 0);
    EXPECT_EQ(backend_->transfers[1].offset, 1024 * 1024);
    EXPECT_EQ(backend_->transfers[2].offset, 2 * 1024 * 1024);
    EXPECT_EQ(backend_->transfers[2].length, 512 * 1024);
    EXPECT_TRUE(backend_->content == content);
    auto stored = session_.db->get_sync_state(id).value().value();
    EXPECT_TRUE(stored.is_downloaded);
    EXPECT_EQ(stored.sync_status, "synced");
    // The path was suppressed while the file was written, and the grace still runs.
    EXPECT_TRUE(suppression_.is_path_suppressed("General\\f.bin"));
}

TEST_F(HydrationTest, EmptyFileAndFailures) {
    // Empty: one transfer without data.
    fetch(add_file(""), 0);
    ASSERT_EQ(backend_->transfers.size(), 1u);
    EXPECT_EQ(backend_->transfers[0].length, 0);
    EXPECT_EQ(backend_->transfers[0].status, cf::CompletionStatus::Success);

    // 99 bytes where 100 were expected: only the failure, for the range asked for.
    backend_->transfers.clear();
    fetch(add_file(pattern(99)), 100);
    ASSERT_EQ(backend_->transfers.size(), 1u);
    EXPECT_EQ(backend_->transfers[0].status, cf::CompletionStatus::Unsuccessful);
    EXPECT_EQ(backend_->transfers[0].length, 100);

    // No identity: refused without a download.
    backend_->transfers.clear();
    session_.service->clear_requests();
    fetch("", 10);
    ASSERT_EQ(backend_->transfers.size(), 1u);
    EXPECT_EQ(backend_->transfers[0].status, cf::CompletionStatus::Unsuccessful);
    EXPECT_TRUE(session_.service->requests().empty());

    // A download address that is not https (nor http to loopback) is never fetched.
    backend_->transfers.clear();
    const auto local_id = add_file(pattern(10));
    dev_service::FaultRule fault;
    fault.method = "GET";
    fault.path = "/v2/desktop/files/*/download";
    fault.status = 200;
    fault.body = R"({"status":"success","data":{"url":"file:///etc/hostname"}})";
    session_.service->add_fault(fault);
    fetch(local_id, 10);
    ASSERT_EQ(backend_->transfers.size(), 1u);
    EXPECT_EQ(backend_->transfers[0].status, cf::CompletionStatus::Unsuccessful);

    // Unknown size: any length is taken.
    backend_->transfers.clear();
    fetch(add_file(pattern(10)), -1);
    ASSERT_FALSE(backend_->transfers.empty());
    EXPECT_EQ(backend_->transfers.back().status, cf::CompletionStatus::Success);
}

}  // namespace
}  // namespace quorvy::drive_test
