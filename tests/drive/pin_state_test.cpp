// The pin kept with the placeholder on the mounted drive: pin_file downloads the file, which stays
// a placeholder and carries the pin; a pinned placeholder is never dehydrated; unpin_file lets it
// go again.
#include "commands/file_commands.h"
#include "drive/drive_fixture.h"
#include "services/transfer_client.h"

namespace quorvy::drive_test {
namespace {

namespace cf = cloud_files;

TEST_F(MountedDrive, PinAndUnpinKeepThePinWithThePlaceholder) {
    ASSERT_TRUE(db_->set_setting("drive_folder_path", drive_.string()));
    const std::string rel = "General\\Kept.pdf";
    const auto content = pattern(200 * 1024, 5);
    const auto id = add_remote_file(rel, content);
    const TransferClient transfer;
    SystemClock clock;
    const commands::FileCommandContext ctx{*db_,         *client_,      transfer,
                                           suppression_, filter_.get(), clock};
    auto& backend = filter_->backend();

    auto pinned = commands::pin_file(ctx, id);
    ASSERT_TRUE(pinned) << pinned.error();
    EXPECT_EQ((*pinned)["is_downloaded"], true);
    auto state = backend.query_placeholder_state(native(rel));
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->is_placeholder);
    EXPECT_TRUE(state->hydrated);
    EXPECT_TRUE(state->in_sync);
    EXPECT_TRUE(state->pinned);
    EXPECT_EQ(state->identity, id);
    EXPECT_TRUE(run_capture({"cat", native(rel).string()}).out == content);
    auto refused = dehydrate_when_closed(native(rel));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), cf::CloudFilesError::Kind::Busy);
    EXPECT_EQ(refused.error().message(), "the file is pinned");

    ASSERT_TRUE(commands::unpin_file(ctx, id));
    EXPECT_FALSE(backend.query_placeholder_state(native(rel))->pinned);
    ASSERT_TRUE(dehydrate_when_closed(native(rel)));
    EXPECT_FALSE(backend.query_placeholder_state(native(rel))->hydrated);
    // Dehydrated, it reads from the service again.
    EXPECT_TRUE(run_capture({"cat", native(rel).string()}).out == content);
}

}  // namespace
}  // namespace quorvy::drive_test
