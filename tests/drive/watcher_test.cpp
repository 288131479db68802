// The local watcher over real inotify on a temporary folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "sync/local/watcher.h"
#include "test_support/temp_dir.h"

namespace quorvy {
namespace {

namespace fs = std::filesystem;
using Kind = LocalChangeKind;
using namespace std::chrono_literals;

void write_file(const fs::path& path, const std::string& text = "x") {
    std::ofstream(path) << text;
}

struct Seen {
    std::string rel;
    Kind kind;
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << s.rel << "/" << static_cast<int>(s.kind);
}

class WatcherTest : public ::testing::Test {
  protected:
    void start(std::size_t capacity = 256) {
        root_ = tmp_.path() / "drive";
        outside_ = tmp_.path() / "outside";
        fs::create_directories(root_);
        fs::create_directories(outside_);
        watcher_ = std::make_unique<LocalWatcher>(root_.string(), LocalWatcherSettings{capacity});
        watcher_->start([this](Receiver<LocalChangeEvent> rx) { rx_ = std::move(rx); },
                        [this](SuppressionSnapshot) { ++sync_requests_; });
        ASSERT_TRUE(watcher_->has_watcher());
    }

    // Whether the watcher's thread comes to wait in a send on the full channel (it reads the
    // inotify events first, an outside event: polled for up to 5 s).
    bool watcher_held_in_send() {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (rx_.waiting_senders() == 0) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // Receives until `want` has been seen in order (other events may come between), or 5 s.
    std::vector<Seen> receive_until(const std::vector<Seen>& want) {
        std::vector<Seen> got;
        std::size_t matched = 0;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (matched < want.size() && std::chrono::steady_clock::now() < deadline) {
            auto event = rx_.recv_for(100ms);
            if (!event) continue;
            got.push_back({event->relative_path, event->kind});
            if (got.back() == want[matched]) ++matched;
        }
        return got;
    }

    void expect_in_order(const std::vector<Seen>& want) {
        const auto got = receive_until(want);
        std::size_t matched = 0;
        for (const auto& s : got) {
            if (matched < want.size() && s == want[matched]) ++matched;
        }
        EXPECT_EQ(matched, want.size()) << ::testing::PrintToString(got);
    }

    TempDir tmp_;
    fs::path root_, outside_;
    std::unique_ptr<LocalWatcher> watcher_;
    Receiver<LocalChangeEvent> rx_;
    std::atomic<int> sync_requests_{0};
};

TEST_F(WatcherTest, ReportsCreateModifyDeleteAndRenameInPlace) {
    start();
    fs::create_directories(root_ / "General");
    expect_in_order({{"General", Kind::Created}});
    write_file(root_ / "General" / "a.txt");
    expect_in_order({{"General\\a.txt", Kind::Created}, {"General\\a.txt", Kind::Modified}});
    fs::rename(root_ / "General" / "a.txt", root_ / "General" / "b.txt");
    // One rename with both paths: the old path goes, then the new one appears.
    const auto got =
        receive_until({{"General\\a.txt", Kind::Removed}, {"General\\b.txt", Kind::Created}});
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[got.size() - 2], (Seen{"General\\a.txt", Kind::Removed}));
    EXPECT_EQ(got.back(), (Seen{"General\\b.txt", Kind::Created}));
    fs::remove(root_ / "General" / "b.txt");
    expect_in_order({{"General\\b.txt", Kind::Removed}});
    // A renamed folder keeps being watched under its new name.
    fs::rename(root_ / "General", root_ / "Shared");
    expect_in_order({{"General", Kind::Removed}, {"Shared", Kind::Created}});
    write_file(root_ / "Shared" / "c.txt");
    expect_in_order({{"Shared\\c.txt", Kind::Created}});
}

TEST_F(WatcherTest, MovesInAndOutOfTheDrive) {
    start();
    write_file(outside_ / "in.txt");
    fs::rename(outside_ / "in.txt", root_ / "in.txt");
    expect_in_order({{"in.txt", Kind::Created}});
    fs::create_directories(outside_ / "Folder" / "Deep");
    write_file(outside_ / "Folder" / "Deep" / "f.txt");
    fs::rename(outside_ / "Folder", root_ / "Folder");
    expect_in_order({{"Folder", Kind::Created}, {"Folder\\Deep\\f.txt", Kind::Created}});
    fs::rename(root_ / "in.txt", outside_ / "in.txt");
    expect_in_order({{"in.txt", Kind::Removed}});
    fs::rename(root_ / "Folder", outside_ / "Folder2");
    expect_in_order({{"Folder", Kind::Removed}});
    // The moved-out folder is no longer watched: a change there reports nothing.
    write_file(outside_ / "Folder2" / "after.txt");
    write_file(root_ / "marker.txt");
    const auto got = receive_until({{"marker.txt", Kind::Created}});
    for (const auto& s : got) EXPECT_EQ(s.rel.find("after"), std::string::npos) << s;
}

TEST_F(WatcherTest, NewFolderWithFilesWrittenBeforeItsWatchExisted) {
    // A channel of one slot and no reader yet: the watcher's thread is held in its send, so the
    // folder below is filled before the watcher has even seen it.
    start(1);
    write_file(root_ / "first.txt");
    write_file(root_ / "second.txt");
    ASSERT_TRUE(watcher_held_in_send());
    fs::create_directories(root_ / "New" / "Sub");
    write_file(root_ / "New" / "x.txt");
    write_file(root_ / "New" / "Sub" / "y.txt");
    expect_in_order({{"New", Kind::Created}});
    // The entries found by the scan come in the directory's order: check them as a set.
    std::vector<Seen> want = {{"New\\x.txt", Kind::Created},
                              {"New\\Sub", Kind::Created},
                              {"New\\Sub\\y.txt", Kind::Created}};
    std::vector<Seen> got;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!want.empty() && std::chrono::steady_clock::now() < deadline) {
        auto event = rx_.recv_for(100ms);
        if (!event) continue;
        got.push_back({event->relative_path, event->kind});
        std::erase(want, got.back());
    }
    EXPECT_TRUE(want.empty()) << "missing " << ::testing::PrintToString(want) << " in "
                              << ::testing::PrintToString(got);
}

TEST_F(WatcherTest, OverflowRequestsASyncAndKeepsWatching) {
    std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
    long limit = 16384;
    limit_file >> limit;
    start(1);
    // Held in its send, the watcher cannot read while more events than the kernel keeps arrive.
    // "bulk" fills the channel's slot; by the send of the next event that holds the watcher,
    // "bulk" is watched.
    fs::create_directories(root_ / "bulk");
    write_file(root_ / "hold.txt");
    ASSERT_TRUE(watcher_held_in_send());
    for (long i = 0; i < limit + 200; ++i) {
        std::ofstream(root_ / "bulk" / ("f" + std::to_string(i)));
    }
    // Every queued event goes through the one-slot channel first: a second on an idle machine,
    // far longer on one busy with a parallel test run.
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    while (sync_requests_ == 0 && std::chrono::steady_clock::now() < deadline) {
        rx_.recv_for(10ms);
    }
    EXPECT_GE(sync_requests_.load(), 1);
    // After the rescan every folder is watched again.
    fs::create_directories(root_ / "later");
    expect_in_order({{"later", Kind::Created}});
    write_file(root_ / "bulk" / "after-overflow.txt");
    expect_in_order({{"bulk\\after-overflow.txt", Kind::Created}});
}

TEST_F(WatcherTest, StopDoesNotWaitForAFullChannel) {
    start(1);
    for (int i = 0; i < 20; ++i) write_file(root_ / ("f" + std::to_string(i)));
    ASSERT_TRUE(watcher_held_in_send());
    const auto before = std::chrono::steady_clock::now();
    watcher_->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_FALSE(watcher_->has_watcher());
    // The channel closes: what was queued drains, then nothing more comes.
    while (rx_.recv_for(1s)) {
    }
    EXPECT_TRUE(rx_.is_closed());
}

TEST_F(WatcherTest, StartingTwiceKeepsTheFirstWatcher) {
    start();
    bool second_consumer = false;
    watcher_->start([&](Receiver<LocalChangeEvent>) { second_consumer = true; });
    EXPECT_FALSE(second_consumer);
    write_file(root_ / "still.txt");
    expect_in_order({{"still.txt", Kind::Created}});
}

TEST(BuildChangeEvent, FiltersByTheRulesOfTheDrive) {
    struct Case {
        std::string root, path;
        std::optional<std::string> rel;
    };
    const std::vector<Case> cases = {
        {"/home/u/Drive", "/home/u/Drive/Contacts/Jane/a.pdf", "Contacts\\Jane\\a.pdf"},
        {"/home/u/Drive/", "/home/u/Drive/a.pdf", "a.pdf"},
        {"/home/u/Drive", "/home/u/Drive", std::nullopt},         // the root itself
        {"/home/u/Drive", "/home/u/Drive2/a.pdf", std::nullopt},  // beside the root
        {"/home/u/Drive", "/tmp/a.pdf", std::nullopt},
        {"/home/u/Drive", "/home/u/Drive/.git/x", std::nullopt},  // hidden below the root
        {"/home/u/Drive", "/home/u/Drive/a/.hidden", std::nullopt},
        {"/home/u/.local/Drive", "/home/u/.local/Drive/a.pdf", "a.pdf"},  // root in a dot-folder
        {"/home/u/Drive", "/home/u/Drive/a.pdf.quorvy", std::nullopt},
        {"/home/u/Drive", "/home/u/Drive/a.pdf.QUORVY", "a.pdf.QUORVY"},
        {"/home/u/Drive", "/home/u/Drive/AUTORUN.INF", std::nullopt},
        {"/home/u/Drive", "/home/u/Drive/myautorun.inf", std::nullopt},
        {"/home/u/Drive", "/home/u/Drive/back\\slash.txt", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto event = build_change_event(c.root, c.path, LocalChangeKind::Modified);
        ASSERT_EQ(event.has_value(), c.rel.has_value()) << c.path;
        if (event) {
            EXPECT_EQ(event->relative_path, *c.rel);
            EXPECT_EQ(event->path, c.path);
            EXPECT_EQ(event->kind, LocalChangeKind::Modified);
        }
    }
}

}  // namespace
}  // namespace quorvy
