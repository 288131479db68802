// The sync cycle's automatic download on the mounted drive: the written file is a hydrated,
// in-sync placeholder again, like the file commands' download, so that eviction can dehydrate it.
#include "drive/drive_fixture.h"
#include "platform/file_ops.h"
#include "services/transfer_client.h"
#include "sync/remote/download.h"

namespace quorvy::drive_test {
namespace {

TEST_F(MountedDrive, TheCyclesDownloadLeavesAHydratedPlaceholder) {
    const std::string rel = "General\\Fetched.txt";
    const auto content = pattern(64 * 1024, 7);
    const auto id = add_remote_file(rel, content);
    const TransferClient transfer;
    SystemClock clock;
    const auto files = make_system_file_ops();
    const DownloadContext ctx{*client_, transfer, *db_, suppression_, clock, *files, filter_.get()};

    auto done = download_candidate(ctx, drive_, **db_->get_sync_state(id));
    ASSERT_TRUE(done) << done.error();

    auto state = filter_->backend().query_placeholder_state(native(rel));
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->is_placeholder);
    EXPECT_TRUE(state->hydrated);
    EXPECT_TRUE(state->in_sync);
    EXPECT_EQ(state->identity, id);
    EXPECT_TRUE(run_capture({"cat", native(rel).string()}).out == content);
    EXPECT_TRUE((**db_->get_sync_state(id)).is_downloaded);
    // Being a placeholder, the downloaded copy can be dehydrated again.
    EXPECT_TRUE(dehydrate_when_closed(native(rel)));
}

}  // namespace
}  // namespace quorvy::drive_test
