/*
 * Feeds ShellHandlers window events, deep-link payloads and second-start arguments, and checks
 * what comes out on a fake desktop, a recording sync object and a JSON file in a temporary
 * directory. A sign-in link can arrive as JSON text through on_deep_link_urls or as a program
 * argument through on_second_instance. Both ways end in the store behind pending_auth(), whose
 * take() hands the result out once. Only the second-start way writes the file as well, so the
 * tests look at the file before they call take(). Focus events lead to manual runs on the
 * fixture's runtime, which RecordingSync counts and holds.
 */
#include "lib/window_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "desktop_support/fake_desktop.h"
#include "lib/deep_link.h"
#include "sync/engine/sync_control.h"
#include "test_support/temp_dir.h"
#include "utils/runtime.h"

namespace quorvy {
namespace {

using testing::FakeDesktop;

// Manual runs are held until the test lets them end, so that a run waited for on the calling
// (GUI) thread would show as a handler that does not return.
class RecordingSync : public SyncControl {
  public:
    bool running = false;
    std::atomic<int> runs{0};
    std::atomic<int> requests{0};
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    bool is_scheduler_running() override { return running; }
    void start_scheduler() override {}
    Result<void, std::string> manual_sync() override {
        // The lock is held from the count up to the wait, so let_runs_end cannot slip in between
        // the check of release and the sleep. The wait gives the mutex up, which lets several runs
        // stand here at the same time.
        std::unique_lock lock(mutex);
        ++runs;
        changed.notify_all();
        changed.wait(lock, [this] { return release; });
        return {};
    }
    Result<void, std::string> request_sync() override {
        ++requests;
        return {};
    }
    void let_runs_end() {
        std::lock_guard lock(mutex);
        // Never set back to false, so a run that starts after this returns at once.
        release = true;
        changed.notify_all();
    }
    bool wait_for_runs(int count) {
        std::unique_lock lock(mutex);
        // Gives false after 30 seconds instead of hanging the test. More runs than asked for also
        // satisfy it, so an exact count has to be checked separately.
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return runs >= count; });
    }
    void set_sync_interval(std::uint64_t) override {}
    Result<void, std::string> ensure_drive_structure(const std::string&) override { return {}; }
    void start_file_watcher() override {}
};

struct Fixture {
    TempDir dir;
    std::shared_ptr<AppStateCell> cell = std::make_shared<AppStateCell>();
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    std::shared_ptr<RecordingSync> sync = std::make_shared<RecordingSync>();
    std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>();
    FakeDesktop desktop;
    // Members are built in the order they are declared, so cell and dir must stand above this one.
    // They are destroyed in reverse, so the handlers go before the desktop whose address they were
    // given.
    ShellHandlers handlers{cell, dir.path() / "pending_auth.json"};

    explicit Fixture(bool with_state = true) {
        state->sync = sync;
        state->runtime = runtime;
        // Sync and runtime are filled in first, so whoever reads the cell finds a complete state.
        if (with_state) cell->set(state);
        handlers.attach_desktop(&desktop);
    }
    bool pending_file_exists() const {
        return std::filesystem::exists(dir.path() / "pending_auth.json");
    }
};

const nlohmann::json kCallback = {{"code", "abc"}, {"state", "xyz"}};

TEST(WindowEvents, CloseHidesAndKeepsTheProcess) {
    Fixture f;
    WindowEvent close{WindowEventKind::CloseRequested};
    f.handlers.on_window_event(close);
    // The handler answers through the event it was passed, not through a return value.
    EXPECT_TRUE(close.prevent_close);
    EXPECT_EQ(f.desktop.window_.calls(), std::vector<std::string>{"hide"});
}

// Each focus gain while the scheduler runs starts one manual run of its own (no debounce), on a
// pool thread: the handler returns while the runs are still held.
TEST(WindowEvents, FocusStartsOneManualRunPerGainWhileTheSchedulerRuns) {
    Fixture f;
    WindowEvent focus{WindowEventKind::Focused};
    // The scheduler is not running yet, so this gain must start nothing: three gains in all, but
    // only two runs.
    f.handlers.on_window_event(focus);
    f.sync->running = true;
    f.handlers.on_window_event(focus);
    f.handlers.on_window_event(focus);
    // Passes only when both runs are inside manual_sync together, since neither can end before the
    // release.
    ASSERT_TRUE(f.sync->wait_for_runs(2));
    // Has to come before the shutdown, because the held runs cannot finish until they are
    // released.
    f.sync->let_runs_end();
    f.runtime->shutdown(std::chrono::seconds(30));
    EXPECT_EQ(f.sync->runs, 2);
    EXPECT_EQ(f.sync->requests, 0);
    EXPECT_FALSE(focus.prevent_close);
}

TEST(DeepLinkEvent, StoresEmitsAndFocusesWithoutShowingOrWriting) {
    Fixture f;
    f.desktop.window_.set_visible(false);
    // The scheme is `other`, and the link is still accepted: this way in does not insist on the
    // program's own scheme, while the second-start way does.
    f.handlers.on_deep_link_urls(R"(["other://auth/callback?code=abc&state=xyz"])");
    EXPECT_EQ(f.handlers.pending_auth()->take().callback, (PendingAuthCallback{"abc", "xyz"}));
    ASSERT_EQ(f.desktop.events_.events().size(), 1u);
    EXPECT_EQ(f.desktop.events_.events()[0].first, "auth_callback");
    EXPECT_EQ(f.desktop.events_.events()[0].second, kCallback);
    // The window was hidden beforehand and stays so: a deep link asks for focus without a `show`.
    EXPECT_EQ(f.desktop.window_.calls(), std::vector<std::string>{"set_focus"});
    EXPECT_FALSE(f.pending_file_exists());
}

TEST(DeepLinkEvent, IgnoresMalformedPayloadsAndIncompleteLinks) {
    Fixture f;
    // In turn: text that is not JSON, JSON that is not an array, an array without strings, and a
    // link that has a state but no code.
    for (const char* payload :
         {"not json", R"({"a":1})", R"([1, 2])", R"(["quorvy://auth/callback?state=s"])"}) {
        f.handlers.on_deep_link_urls(payload);
    }
    EXPECT_EQ(f.handlers.pending_auth()->take().callback, std::nullopt);
    EXPECT_TRUE(f.desktop.events_.events().empty());
}

TEST(SecondInstance, StoresWritesEmitsThenShowsAndFocuses) {
    Fixture f;
    f.handlers.on_second_instance(
        {"/usr/bin/quorvy-desktop", "quorvy://auth/callback?code=abc&state=xyz"}, "/home");
    std::ifstream in(f.dir.path() / "pending_auth.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, R"({"code":"abc","state":"xyz"})");
    EXPECT_EQ(f.handlers.pending_auth()->take().callback, (PendingAuthCallback{"abc", "xyz"}));
    ASSERT_EQ(f.desktop.events_.events().size(), 1u);
    EXPECT_EQ(f.desktop.window_.calls(), (std::vector<std::string>{"show", "set_focus"}));
}

// A second start hands its link over twice (its arguments, then the link listener): the page
// hears of it once, and a copy arriving after the page took the result does not bring it back.
TEST(SecondInstance, OneHandOffIsAnnouncedOnceWhicheverWayItArrives) {
    const std::string link = "quorvy://auth/callback?code=abc&state=xyz";
    const std::string payload = nlohmann::json::array({link}).dump();
    Fixture f;
    f.handlers.on_second_instance({"prog", link}, "/");
    f.handlers.on_deep_link_urls(payload);
    EXPECT_EQ(f.desktop.events_.events().size(), 1u);
    EXPECT_EQ(f.handlers.pending_auth()->take().callback, (PendingAuthCallback{"abc", "xyz"}));
    // The result is already taken, yet both copies must still be recognised as the same hand-off:
    // no second event, nothing to take and no file left behind.
    f.handlers.on_deep_link_urls(payload);
    f.handlers.on_second_instance({"prog", link}, "/");
    EXPECT_EQ(f.desktop.events_.events().size(), 1u);
    EXPECT_EQ(f.handlers.pending_auth()->take().callback, std::nullopt);
    EXPECT_FALSE(f.pending_file_exists());

    // The other order, and a new sign-in afterwards is announced.
    Fixture g;
    g.handlers.on_deep_link_urls(payload);
    // The deep link alone writes no file, so the file comes from this call. A repeated link holds
    // back the event, not the write.
    g.handlers.on_second_instance({"prog", link}, "/");
    EXPECT_EQ(g.desktop.events_.events().size(), 1u);
    EXPECT_TRUE(g.pending_file_exists());
    // A different code counts as a new sign-in. It raises the second event and replaces the
    // earlier result, which nobody had taken.
    g.handlers.on_second_instance({"prog", "quorvy://auth/callback?code=new&state=s"}, "/");
    EXPECT_EQ(g.desktop.events_.events().size(), 2u);
    EXPECT_EQ(g.handlers.pending_auth()->take().callback, (PendingAuthCallback{"new", "s"}));
}

TEST(SecondInstance, WithoutASignInLinkOnlyBringsTheWindowForward) {
    Fixture f;
    // The scheme is compared with its case here, so `QUORVY` is no sign-in link, but the start
    // still brings the window forward.
    f.handlers.on_second_instance({"prog", "QUORVY://auth/callback?code=abc&state=xyz"}, "/");
    EXPECT_FALSE(f.pending_file_exists());
    EXPECT_TRUE(f.desktop.events_.events().empty());
    EXPECT_EQ(f.desktop.window_.calls(), (std::vector<std::string>{"show", "set_focus"}));
}

TEST(SecondInstance, EarlyInStartUpStoresAndWritesButShowsNothing) {
    Fixture f;
    // Without a window there is nobody to tell, so the link only waits in the store and the file
    // until take() fetches it.
    f.desktop.window_exists = false;
    f.handlers.on_second_instance({"prog", "quorvy://auth/callback?code=abc&state=xyz"}, "/");
    EXPECT_TRUE(f.pending_file_exists());
    EXPECT_EQ(f.handlers.pending_auth()->take().callback, (PendingAuthCallback{"abc", "xyz"}));
    EXPECT_TRUE(f.desktop.events_.events().empty());
    EXPECT_TRUE(f.desktop.window_.calls().empty());
}

TEST(HostileLinks, RefusedWithoutStoringEmittingOrTouchingAnEarlierResult) {
    Fixture f;
    f.handlers.on_second_instance({"prog", "quorvy://auth/callback?code=good&state=s"}, "/");
    std::vector<std::string> flood(kMaxDeepLinks, "quorvy://auth/callback?code=%FF&state=x");
    flood.push_back("quorvy://auth/callback?code=late&state=s");  // beyond the bound
    // In turn: an escaped byte that is not UTF-8, a lead byte with nothing after it, the same kind
    // of fault as a raw byte, escaped control characters, a code that alone fills the length
    // limit, and a valid link placed after kMaxDeepLinks refused ones.
    const std::vector<std::vector<std::string>> starts = {
        {"prog", "quorvy://auth/callback?code=%FF&state=x"},
        {"prog", "quorvy://auth/callback?code=c&state=%C3"},
        {"prog", std::string("quorvy://auth/callback?code=\xff&state=x")},
        {"prog", "quorvy://auth/callback?code=a%00b&state=x%0A%1B"},
        {"prog", "quorvy://auth/callback?code=" + std::string(kMaxDeepLinkBytes, 'a') + "&state=s"},
        flood,
    };
    const auto before = f.desktop.events_.events().size();
    for (const auto& args : starts) {
        f.handlers.on_second_instance(args, "/");
        // The event's payload is JSON text, which cannot carry the raw byte.
        if (args[1].find('\xff') != std::string::npos) continue;
        // The whole argument list is sent, so where it starts with `prog` the listener also meets
        // an entry that is no link.
        f.handlers.on_deep_link_urls(nlohmann::json(args).dump());
    }
    EXPECT_EQ(f.desktop.events_.events().size(), before);
    std::ifstream in(f.dir.path() / "pending_auth.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, R"({"code":"good","state":"s"})");
    EXPECT_EQ(f.handlers.pending_auth()->take().callback, (PendingAuthCallback{"good", "s"}));
}

TEST(SecondInstance, ACodeAlreadyExchangedIsNotKeptAgain) {
    Fixture f;
    // The start wrote the file, the poll took it and the exchange used it; then the hand-off of
    // the same start arrives.
    ASSERT_TRUE(write_pending_auth(f.dir.path() / "pending_auth.json", {"abc", "xyz"}));
    // No handler has run yet, so this result can only come from the file.
    EXPECT_EQ(f.handlers.pending_auth()->take().callback, (PendingAuthCallback{"abc", "xyz"}));
    // Marks the code as used; from here on the same code must be turned away however it arrives.
    f.handlers.pending_auth()->consume("abc");
    ASSERT_TRUE(write_pending_auth(f.dir.path() / "pending_auth.json", {"abc", "xyz"}));
    f.handlers.on_second_instance({"prog", "quorvy://auth/callback?code=abc&state=xyz"}, "/");
    f.handlers.on_deep_link_urls(R"(["quorvy://auth/callback?code=abc&state=xyz"])");
    // Looked at before take(), so it was a hand-off that cleared the file written again above, not
    // the poll.
    EXPECT_FALSE(f.pending_file_exists());
    EXPECT_EQ(f.handlers.pending_auth()->take().callback, std::nullopt);
    EXPECT_TRUE(f.desktop.events_.events().empty());
}

}  // namespace
}  // namespace quorvy
