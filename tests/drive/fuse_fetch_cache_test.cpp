// What programs read right after a fetch, and after a later fetch of changed content, is the
// file's content, whatever the size of the transferred pieces: no stale or misplaced page in
// the kernel's cache of the file.
#include <fcntl.h>
#include <unistd.h>

#include "drive/drive_fixture.h"

namespace quorvy::drive_test {
namespace {

// The drive again, with transfers in pieces that match no page size.
class MountedDriveOddPieces : public MountedDrive {
  protected:
    void SetUp() override {
        MountedDrive::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        filter_->stop_sync_root(drive_);
        CloudFilterSettings settings;
        settings.icon_folder = tmp_.path() / "data";
        settings.connect_attempts = 1;
        settings.transfer_chunk = 100003;
        settings.recovery_delay = std::chrono::milliseconds(0);
        filter_ = std::make_shared<CloudFilter>(cloud_files::make_fuse_cloud_files(), settings,
                                                suppression_);
        filter_->set_context({client_, db_});
        ASSERT_TRUE(filter_->start_sync_root(drive_));
    }
};

std::string read_range(const fs::path& path, off_t offset, std::size_t length) {
    std::string out(length, '\0');
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return "open failed";
    const auto n = ::pread(fd, out.data(), length, offset);
    ::close(fd);
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

TEST_F(MountedDriveOddPieces, WhatIsReadAfterAFetchIsTheContent) {
    fs::create_directories(drive_ / "General");
    const auto content = pattern(3 * 1024 * 1024 + 517, 21);
    add_remote_file("General\\scan.pdf", content);
    const auto path = native("General\\scan.pdf");

    EXPECT_TRUE(run_capture({"cat", path.string()}).out == content);
    // Ranges across the borders of the transferred pieces and of pages, and the file's end.
    const std::pair<off_t, std::size_t> ranges[] = {
        {0, 4096},
        {100003 - 10, 20},
        {4096 * 24 + 1, 8191},
        {2 * 100003 - 1, 300000},
        {static_cast<off_t>(content.size()) - 600, 600}};
    for (const auto& [offset, length] : ranges) {
        EXPECT_TRUE(read_range(path, offset, length) ==
                    content.substr(static_cast<std::size_t>(offset), length))
            << "at " << offset;
    }
    EXPECT_TRUE(run_capture({"cat", path.string()}).out == content);
}

TEST_F(MountedDriveOddPieces, ARefetchReadsTheChangedContent) {
    fs::create_directories(drive_ / "General");
    const auto first = pattern(1024 * 1024 + 99, 4);
    const auto id = add_remote_file("General\\report.pdf", first);
    const auto path = native("General\\report.pdf");
    ASSERT_TRUE(run_capture({"cat", path.string()}).out == first);

    auto dehydrated = dehydrate_when_closed(path);
    ASSERT_TRUE(dehydrated) << dehydrated.error().message();
    const auto second = pattern(first.size(), 5);
    dev_service::FileFields change;
    change.content = second;
    ASSERT_TRUE(service_->update_file(id, change));

    EXPECT_TRUE(run_capture({"cat", path.string()}).out == second);
    EXPECT_TRUE(read_range(path, 100003 - 3, 4096) == second.substr(100003 - 3, 4096));
}

}  // namespace
}  // namespace quorvy::drive_test
