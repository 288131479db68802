/*
 * Wires a temporary drive folder and an open database into one FolderStructure, ctx, which tests
 * hand to the code under test. SetUp opens the world first and then calls use_backend, which fills
 * ctx and puts a new CloudFilter in it. A test may call use_backend again to change the backend;
 * the database, clock, suppression and file operations stay the same objects. File operations pass
 * through a wrapper that returns an error for marked paths and forwards the rest to the real
 * implementation, so failures are set through the fixture while the tree code runs as usual.
 */
#pragma once
// The local half of the test world (a real temporary drive folder and a real database), with the
// Cloud Files backend of choice, echo suppression that records every call, and file operations
// that can be made to fail.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "platform/cloud_files/unavailable_backend.h"
#include "sync/drive/cloud_filter.h"
#include "sync/tree/folder_structure.h"
#include "sync/tree/names.h"
#include "test_support/files.h"
#include "test_support/recording_cloud_files.h"
#include "test_support/recording_suppression.h"
#include "test_support/world.h"

namespace quorvy::sync_test {

using testing::RecordingCloudFiles;

// Fails the operations whose path contains a marked text.
class FaultyFileOps final : public FileOps {
  public:
    // Calls that are not made to fail are forwarded through this pointer without a check, so it
    // must not be null.
    explicit FaultyFileOps(std::shared_ptr<FileOps> real) : real_(std::move(real)) {}
    Result<void, std::error_code> create_directories(const std::filesystem::path& p) override {
        if (fails(p)) return fault();
        return real_->create_directories(p);
    }
    Result<void, std::error_code> rename_no_replace(const std::filesystem::path& a,
                                                    const std::filesystem::path& b) override {
        // The hook comes before the failure check: it runs even if the rename is then refused, and
        // a path it adds to failing already counts for this rename.
        if (before_rename) before_rename();
        // Operations on two paths fail when either one matches, so a test can mark the source or
        // the destination.
        if (fails(a) || fails(b)) return fault();
        return real_->rename_no_replace(a, b);
    }
    Result<void, std::error_code> remove_tree(const std::filesystem::path& p) override {
        // A name in failing_removals must equal the last path component, so "Jane" does not stop
        // the removal of "Jane Doe". Other operations on such a name still work.
        if (fails(p) || failing_removals.contains(p.filename().string())) return fault();
        return real_->remove_tree(p);
    }
    Result<void, std::error_code> remove_file(const std::filesystem::path& p) override {
        if (fails(p)) return fault();
        return real_->remove_file(p);
    }
    Result<void, std::error_code> write_file(const std::filesystem::path& p, std::string_view b,
                                             WriteMode mode,
                                             const std::filesystem::path& temporary) override {
        // Just the final path is checked. A marker found only in the temporary path does not fail
        // the write.
        if (fails(p)) return fault();
        return real_->write_file(p, b, mode, temporary);
    }
    Result<std::vector<std::string>, std::error_code> list_directory(
        const std::filesystem::path& p) override {
        if (fails(p)) return fault();
        return real_->list_directory(p);
    }
    Result<void, std::error_code> rename_replace(const std::filesystem::path& a,
                                                 const std::filesystem::path& b) override {
        if (fails(a) || fails(b)) return fault();
        return real_->rename_replace(a, b);
    }
    Result<void, std::error_code> copy_file(const std::filesystem::path& a,
                                            const std::filesystem::path& b) override {
        if (fails(a) || fails(b)) return fault();
        return real_->copy_file(a, b);
    }
    Result<void, std::error_code> copy_symlink(const std::filesystem::path& a,
                                               const std::filesystem::path& b) override {
        if (fails(a) || fails(b)) return fault();
        return real_->copy_symlink(a, b);
    }
    Result<void, std::error_code> copy_folder_attributes(const std::filesystem::path& a,
                                                         const std::filesystem::path& b) override {
        if (fails(a) || fails(b)) return fault();
        return real_->copy_folder_attributes(a, b);
    }
    Result<void, std::error_code> remove_empty_directory(const std::filesystem::path& p) override {
        if (fails(p)) return fault();
        return real_->remove_empty_directory(p);
    }
    // Case-sensitive pieces of text looked for anywhere in the full path. "Contacts" therefore
    // also fails everything below that folder, and an empty string would fail every path.
    std::set<std::string> failing;
    std::set<std::string> failing_removals;  // names whose remove_tree fails
    // Runs before every rename_no_replace: what another thread does while the drive code works.
    std::function<void()> before_rename;

  private:
    bool fails(const std::filesystem::path& p) const {
        for (const auto& f : failing)
            if (p.string().find(f) != std::string::npos) return true;
        return false;
    }
    static tl::unexpected<std::error_code> fault() {
        // The error is returned in place of the real call, so the refused operation itself changes
        // nothing on disk.
        return tl::make_unexpected(std::make_error_code(std::errc::device_or_resource_busy));
    }
    std::shared_ptr<FileOps> real_;
};

class SyncFixture : public ::testing::Test {
  public:
    void SetUp() override {
        test::WorldOptions options;
        options.data_folder = "data";
        // The world is told not to create the drive, so tests make the folders they need, as
        // TreeWriterTest::SetUp and WipeTest::write do.
        options.create_drive = false;
        // A fatal failure here makes GoogleTest skip the test body, so no test goes on without its
        // database.
        ASSERT_TRUE(world.open_local(options));
        db = world.db;
        use_backend(fake);
    }

    void use_backend(std::shared_ptr<cloud_files::CloudFiles> backend) {
        CloudFilterSettings settings;
        settings.clock = clock;
        ctx.drive_root = world.drive;
        ctx.db = db;
        // Connect attempts follow each other at once: these tests count them, not time them.
        settings.connect_retry_delay = std::chrono::milliseconds(0);
        settings.recovery_delay = std::chrono::milliseconds(0);
        // The filter is given the suppression object, not a share in its ownership. Declaring
        // suppression before filter keeps it alive until the fixture's own filter pointer is gone.
        filter = std::make_shared<CloudFilter>(backend, settings, *suppression);
        // The callbacks are never called here: the placeholder operations need only the context.
        filter->set_context({nullptr, db});
        ctx.sync_root = filter;
        ctx.suppression = suppression;
        ctx.attributes = make_xattr_file_attributes();
        ctx.files = files;
        ctx.clock = clock;
    }
    // Leaves fake out of the path, so files become stubs instead of placeholders.
    void use_stub_mode() { use_backend(cloud_files::make_unavailable_cloud_files()); }

    // Tests spell drive paths with backslashes, as the database rows do; ctx turns them into real
    // paths.
    std::filesystem::path at(const std::string& rel) const { return ctx.absolute(rel); }
    bool exists(const std::string& rel) const { return entry_exists_at(at(rel)); }
    static bool entry_exists_at(const std::filesystem::path& p) { return test::entry_exists(p); }

    test::World world;
    const TempDir& tmp = world.dir;
    std::shared_ptr<Database> db;
    // Time stands still until a test advances it, so waiting periods can be crossed without
    // sleeping.
    std::shared_ptr<ManualClock> clock =
        std::make_shared<ManualClock>(SystemTime(std::chrono::seconds(1'700'000'000)));
    std::shared_ptr<RecordingCloudFiles> fake = std::make_shared<RecordingCloudFiles>();
    std::shared_ptr<RecordingSuppression> suppression = std::make_shared<RecordingSuppression>();
    // The same object sits in ctx.files, so a marker inserted during a test takes effect from the
    // next operation.
    std::shared_ptr<FaultyFileOps> files = std::make_shared<FaultyFileOps>(make_system_file_ops());
    std::shared_ptr<CloudFilter> filter;
    FolderStructure ctx;
};

}  // namespace quorvy::sync_test
