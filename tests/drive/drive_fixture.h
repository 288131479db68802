#pragma once
// A drive folder with the real sync root mounted over FUSE over the test world (the in-process
// dev service as the server, a real database and a signed-in API client). Tests skip (with the
// reason) only where a FUSE file system cannot be mounted on this machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/cloud_files/fuse_backend.h"
#include "sync/drive/cloud_filter.h"
#include "sync/local/echo_registry.h"
#include "test_support/world.h"

namespace quorvy::drive_test {

namespace fs = std::filesystem;

// Runs a program with an argument vector; its exit status and standard output.
struct ProgramRun {
    int status = -1;
    std::string out;
};

inline ProgramRun run_capture(const std::vector<std::string>& argv) {
    // Built before the fork: the child of a threaded process may only exec.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipefd[1], 1);
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipefd[1]);
    ProgramRun run;
    char buf[65536];
    for (;;) {
        const auto n = ::read(pipefd[0], buf, sizeof buf);
        if (n <= 0) break;
        run.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

inline bool is_mount_point(const fs::path& path) {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    // mountinfo writes a blank in a path as \040.
    std::string escaped;
    for (const char c : path.string())
        escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
    const auto target = " " + escaped + " ";
    while (std::getline(mounts, line)) {
        if (line.find(target) != std::string::npos) return true;
    }
    return false;
}

// Deterministic bytes of a given length.
inline std::string pattern(std::size_t size, unsigned seed = 7) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed) % 251);
    return out;
}

class MountedDrive : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!cloud_files::fuse_backend_usable()) {
            GTEST_SKIP() << "FUSE cannot mount here (/dev/fuse not usable, or neither root nor "
                            "fusermount3)";
        }
        ASSERT_TRUE(world_.start_world());
        service_ = world_.service.get();
        client_ = world_.api;
        db_ = world_.db;
        drive_ = world_.drive;
        CloudFilterSettings settings;
        settings.icon_folder = tmp_.path() / "data";
        settings.connect_attempts = 1;
        settings.recovery_delay = std::chrono::milliseconds(0);
        filter_ = std::make_shared<CloudFilter>(cloud_files::make_fuse_cloud_files(), settings,
                                                suppression_);
        filter_->set_context({client_, db_});
        if (!filter_->start_sync_root(drive_)) {
            GTEST_SKIP() << "FUSE cannot mount here: connecting the sync root failed";
        }
        ASSERT_TRUE(is_mount_point(drive_));
    }

    void TearDown() override {
        if (filter_) filter_->stop_sync_root(drive_);
        filter_.reset();
    }

    // A file on the server with a row and a placeholder at `rel` (stored form).
    std::string add_remote_file(const std::string& rel, const std::string& content) {
        dev_service::FileFields fields;
        fields.name = rel.substr(rel.rfind('\\') + 1);
        fields.content = content;
        auto id = service_->create_file(fields);
        EXPECT_TRUE(id) << id.error();
        SyncState row;
        row.id = *id;
        row.type = "file";
        row.account_id = "account-1";
        row.name = *fields.name;
        row.local_path = rel;
        row.size = static_cast<std::int64_t>(content.size());
        row.sync_status = "synced";
        EXPECT_TRUE(db_->upsert_sync_state(row));
        auto placed = filter_->ensure_placeholder(drive_, rel, row.size.value(), *id);
        EXPECT_TRUE(placed && *placed) << (placed ? "false" : placed.error());
        return *id;
    }

    // Dehydrates `path` once the mount has heard of the last close: the kernel reports a close to
    // the file system after close() has returned, and the file counts as open until then.
    cloud_files::CfResult<void> dehydrate_when_closed(const fs::path& path) {
        auto outcome = filter_->backend().dehydrate_placeholder(path);
        for (int i = 0; i < 250 && !outcome && outcome.error().message() == "the file is open";
             ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            outcome = filter_->backend().dehydrate_placeholder(path);
        }
        return outcome;
    }

    fs::path native(const std::string& rel) const {
        std::string path = rel;
        std::replace(path.begin(), path.end(), '\\', '/');
        return drive_ / path;
    }

    test::World world_;
    const TempDir& tmp_ = world_.dir;
    dev_service::DevService* service_ = nullptr;
    std::shared_ptr<ApiClient> client_;
    std::shared_ptr<Database> db_;
    EchoSuppressionRegistry suppression_;
    fs::path drive_;
    std::shared_ptr<CloudFilter> filter_;
};

}  // namespace quorvy::drive_test
