// The FUSE backend mounted for real with a scripted provider: reads are answered while a fetch
// still runs, a fetch that fails part-way leaves nothing hydrated, attribute namespaces the
// drive never keeps are refused without reaching the files, and what getattr serves follows
// the program's changes.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>

#include "drive/drive_fixture.h"
#include "platform/cloud_files/state_cache.h"

namespace quorvy::drive_test {
namespace {

namespace cf = cloud_files;

// A fetch is expected to settle within this; it bounds a test that would otherwise hang, and
// is never waited out by a passing test.
constexpr auto kDeadline = std::chrono::seconds(20);

// Serves fetches from `content`: writes the first `hold_at` bytes, then waits until released,
// then writes the rest (or fails the fetch when told to).
class ScriptedProvider {
  public:
    std::string content;
    std::int64_t hold_at = -1;  // negative: never holds
    bool fail_after_hold = false;

    void fetch(cf::CloudFiles& backend, const cf::CallbackInfo& info) {
        const auto send = [&](std::int64_t from, std::int64_t to) {
            const auto* data = reinterpret_cast<const std::byte*>(content.data()) + from;
            backend.execute_transfer_data(info.connection_key, info.transfer_key,
                                          {data, static_cast<std::size_t>(to - from)}, from,
                                          to - from, cf::CompletionStatus::Success);
        };
        const auto size = static_cast<std::int64_t>(content.size());
        std::int64_t at = 0;
        if (hold_at >= 0) {
            send(0, hold_at);
            at = hold_at;
            std::unique_lock lock(mutex_);
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
            if (fail_after_hold) {
                lock.unlock();
                backend.execute_transfer_data(info.connection_key, info.transfer_key, {}, at,
                                              size - at, cf::CompletionStatus::Unsuccessful);
                return;
            }
        }
        send(at, size);
    }

    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    // Whether the fetch reaches its hold within `bound`: the data before the hold may reach the
    // disk (and a reader) before the provider's own call returns and it marks itself held.
    bool reaches_hold(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return held_ && !released_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
};

class ScriptedMount : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!cf::fuse_backend_usable()) {
            GTEST_SKIP() << "FUSE cannot mount here (/dev/fuse not usable, or neither root nor "
                            "fusermount3)";
        }
        root_ = tmp_.path() / "Drive";
        fs::create_directories(root_ / "General");
        backing_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(backing_, 0);
        backend_ = cf::make_fuse_cloud_files();
        cf::SyncRootRegistration registration;
        registration.root = root_;
        registration.id = "Test!Scripted";
        ASSERT_TRUE(backend_->register_sync_root(registration, cf::RegisterMode::Fresh));
        cf::SyncRootCallbacks callbacks;
        callbacks.fetch_data = [this](const cf::CallbackInfo& info, const cf::FetchDataParams&) {
            provider_.fetch(*backend_, info);
        };
        auto key = backend_->connect_sync_root(root_, callbacks);
        if (!key) GTEST_SKIP() << "FUSE cannot mount here: " << key.error().message();
        key_ = *key;
    }

    void TearDown() override {
        provider_.release();
        if (key_ != 0) backend_->disconnect_sync_root(key_);
        if (backing_ >= 0) ::close(backing_);
    }

    // A dehydrated placeholder of `size` bytes at General/<name>.
    fs::path placeholder(const std::string& name, std::int64_t size) {
        const cf::PlaceholderSpec spec{name, size, "id-" + name, 1700000000, true};
        auto made = backend_->create_placeholders(root_ / "General", {&spec, 1});
        EXPECT_TRUE(made && made->size() == 1 && (*made)[0]);
        return root_ / "General" / name;
    }

    // The size of the backing file itself, behind the mount.
    off_t backing_size(const std::string& name) {
        struct stat st {};
        const auto rel = "General/" + name;
        if (::fstatat(backing_, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
        return st.st_size;
    }

    static std::string read_at(int fd, off_t offset, std::size_t length) {
        std::string out(length, '\0');
        const auto n = ::pread(fd, out.data(), length, offset);
        out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return out;
    }

    // Opens `path` and reads its first page, on a thread of its own: with a fetch held, this
    // must still come back.
    std::future<std::pair<int, std::string>> open_and_read_first_page(const fs::path& path) {
        return std::async(std::launch::async, [path] {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            return std::pair(fd, fd < 0 ? std::string() : read_at(fd, 0, 4096));
        });
    }

    // Waits for `future`; past the deadline it lets the provider go (so the test ends) and
    // reports the failure.
    template <class T>
    ::testing::AssertionResult settles(std::future<T>& future) {
        if (future.wait_for(kDeadline) == std::future_status::ready) {
            return ::testing::AssertionSuccess();
        }
        provider_.release();
        future.wait();
        return ::testing::AssertionFailure() << "still waiting for the whole fetch";
    }

    TempDir tmp_;
    fs::path root_;
    int backing_ = -1;
    std::shared_ptr<cf::CloudFiles> backend_;
    cf::ConnectionKey key_ = 0;
    ScriptedProvider provider_;
};

TEST_F(ScriptedMount, AReadIsAnsweredWhileTheFetchIsHeldPartWay) {
    provider_.content = pattern(3 * 1024 * 1024 + 5, 3);
    provider_.hold_at = 256 * 1024;
    const auto path = placeholder("doc.pdf", static_cast<std::int64_t>(provider_.content.size()));

    auto first = open_and_read_first_page(path);
    ASSERT_TRUE(settles(first));
    const auto [fd, page] = first.get();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(page == provider_.content.substr(0, 4096));
    // The rest is not sent until released: the read was answered part-way through the fetch.
    EXPECT_TRUE(provider_.reaches_hold(kDeadline));
    // Meanwhile the file shows its whole size.
    EXPECT_EQ(fs::file_size(path), provider_.content.size());

    provider_.release();
    EXPECT_TRUE(read_at(fd, 0, provider_.content.size()) == provider_.content);
    ::close(fd);
    auto state = backend_->query_placeholder_state(path);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->hydrated);
}

TEST_F(ScriptedMount, AFetchFailingPartWayFailsTheReadAndHydratesNothing) {
    const auto size = 2 * 1024 * 1024 + 77;
    provider_.content = pattern(size, 5);
    provider_.hold_at = 256 * 1024;
    provider_.fail_after_hold = true;
    const auto path = placeholder("scan.pdf", size);

    auto first = open_and_read_first_page(path);
    ASSERT_TRUE(settles(first));
    const auto [fd, page] = first.get();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(page == provider_.content.substr(0, 4096));
    provider_.release();
    char buffer[4096];
    errno = 0;
    EXPECT_EQ(::pread(fd, buffer, sizeof buffer, 1024 * 1024), -1);
    EXPECT_EQ(errno, EIO);
    ::close(fd);

    auto state = backend_->query_placeholder_state(path);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->is_placeholder);
    EXPECT_FALSE(state->hydrated);
    EXPECT_EQ(backing_size("scan.pdf"), 0) << "a partial file was left behind";
    EXPECT_EQ(fs::file_size(path), static_cast<std::uintmax_t>(size));

    // The next open fetches again, and what the failed fetch had delivered is not read back.
    provider_.content = pattern(size, 6);
    provider_.hold_at = -1;
    EXPECT_TRUE(run_capture({"cat", path.string()}).out == provider_.content);
}

TEST_F(ScriptedMount, AttributeNamespacesTheDriveNeverKeepsAreRefusedAtOnce) {
    const auto path = placeholder("a.pdf", 100);
    // Present on the backing file itself: an answer that reached it would carry the value.
    const auto behind = fmt::format("/proc/self/fd/{}/General/a.pdf", backing_);
    for (const char* name : {"security.quorvy-test", "trusted.quorvy-test"}) {
        ASSERT_EQ(::lsetxattr(behind.c_str(), name, "x", 1, 0), 0)
            << name << ": " << std::strerror(errno);
    }
    char value[64];
    for (const char* name : {"security.selinux", "security.quorvy-test", "system.posix_acl_access",
                             "trusted.quorvy-test"}) {
        errno = 0;
        EXPECT_EQ(::lgetxattr(path.c_str(), name, value, sizeof value), -1) << name;
        EXPECT_EQ(errno, ENOTSUP) << name;
        // (The kernel itself checks an access list's value before anything is asked.)
        if (std::strncmp(name, "system.", 7) == 0) continue;
        errno = 0;
        EXPECT_EQ(::lsetxattr(path.c_str(), name, "y", 1, 0), -1) << name;
        EXPECT_EQ(errno, ENOTSUP) << name;
    }
    // The program's own attributes, and other user attributes, still reach the file.
    const auto n = ::lgetxattr(path.c_str(), cf::kIdentityXattr, value, sizeof value);
    EXPECT_EQ(std::string(value, n > 0 ? static_cast<std::size_t>(n) : 0), "id-a.pdf");
    EXPECT_EQ(::lsetxattr(path.c_str(), "user.note", "z", 1, 0), 0) << std::strerror(errno);
    EXPECT_EQ(::lgetxattr(behind.c_str(), "user.note", value, sizeof value), 1);
}

// After a listing has told getattr the state of every placeholder, a change the program makes
// to one shows at once.
TEST_F(ScriptedMount, WhatAListingLearnedFollowsTheProgramsChanges) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        std::uintmax_t size_after;
    };
    const Case cases[] = {
        {"truncated.pdf", [](const fs::path& p) { fs::resize_file(p, 0); }, 0},
        {"restated.pdf",
         [](const fs::path& p) {
             const std::string state = cf::encode_state({false, true, 5000});
             ASSERT_EQ(::lsetxattr(p.c_str(), cf::kStateXattr, state.data(), state.size(), 0), 0);
         },
         5000},
        {"written.pdf",
         [](const fs::path& p) {
             std::ofstream out(p, std::ios::binary | std::ios::trunc);
             out << "abc";
         },
         3},
    };
    for (const auto& c : cases) placeholder(c.name, 1234);
    for (const auto& entry : fs::directory_iterator(root_ / "General")) {
        EXPECT_EQ(entry.file_size(), 1234u) << entry.path();
    }
    for (const auto& c : cases) {
        const auto path = root_ / "General" / c.name;
        c.change(path);
        EXPECT_EQ(fs::file_size(path), c.size_after) << c.name;
    }
}

// The cache itself: an entry serves only the change time it was learned at, a forget drops it,
// and a value read before a forget is not stored after it.
TEST(PlaceholderStateCache, ServesOnlyWhatNoChangeHasOutdated) {
    cf::PlaceholderStateCache cache;
    const timespec t0{100, 1}, t1{100, 2};
    const cf::StoredState dehydrated{false, true, 42};

    cache.store(7, t0, dehydrated, cache.generation());
    ASSERT_TRUE(cache.find(7, t0));
    EXPECT_EQ(*cache.find(7, t0), dehydrated);
    EXPECT_FALSE(cache.find(7, t1)) << "a changed file";
    EXPECT_FALSE(cache.find(8, t0)) << "another file";

    cache.forget(7);
    EXPECT_FALSE(cache.find(7, t0));

    // Read, then changed by the program before the store: the stale value stays out.
    const auto before = cache.generation();
    cache.forget(7);
    cache.store(7, t0, dehydrated, before);
    EXPECT_FALSE(cache.find(7, t0));

    // A plain empty file is known as such.
    cache.store(9, t0, std::nullopt, cache.generation());
    ASSERT_TRUE(cache.find(9, t0));
    EXPECT_FALSE(cache.find(9, t0)->has_value());
}

}  // namespace
}  // namespace quorvy::drive_test
