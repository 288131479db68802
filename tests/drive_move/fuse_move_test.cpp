// A mounted on-demand drive moved for real: the placeholders travel as they are (nothing is
// downloaded, on the same file system or across one) and are served at the new place.
#include "drive/drive_fixture.h"
#include "drive_move/flaky_files.h"
#include "platform/file_attributes.h"
#include "sync/engine/relocation.h"
#include "sync/engine/sync_engine.h"

namespace quorvy::drive_move_test {
namespace {

// Moves a mounted drive folder to a new place and back, checking after each leg that its file is
// still an undownloaded placeholder served at the target. The relocation reaches the mount only
// through the ports defined here, which pass stop and start on to the fixture's filter and leave
// the watcher calls empty. Both legs share one relocation, database and request log, so the second
// starts from what the first left behind. A real read at the end shows that the content can still
// be fetched.
class FilterPorts final : public DriveMovePorts {
  public:
    explicit FilterPorts(CloudFilter& filter) : filter_(filter) {}
    void stop_watcher() override {}
    void start_watcher(const fs::path&) override {}
    void stop_drive(const fs::path& folder) override { filter_.stop_sync_root(folder); }
    void start_drive(const fs::path& folder) override { (void)filter_.start_sync_root(folder); }
    Result<void, std::string> ensure_drive_structure(const fs::path&) override { return {}; }

  private:
    CloudFilter& filter_;
};

class MountedDriveMove : public drive_test::MountedDrive {
  protected:
    // Counts over the whole request log, which the test doesn't clear: 0 after the second leg
    // covers both moves, and 1 at the end means the read caused the sole download.
    std::size_t downloads(const std::string& id) const {
        std::size_t n = 0;
        for (const auto& r : service_->requests()) {
            n += r.path == "/v2/desktop/files/" + id + "/download";
        }
        return n;
    }
};

TEST_F(MountedDriveMove, PlaceholdersMoveWithoutBeingDownloaded) {
    fs::create_directories(drive_ / "General");
    const auto content = drive_test::pattern(256 * 1024);
    const auto id = add_remote_file("General\\big.bin", content);
    ASSERT_TRUE(db_->set_setting("drive_folder_path", drive_.string()));

    SyncEngineParts engine_parts;
    engine_parts.db = db_;
    // Kept in a variable of its own because parts is moved into the relocation, while the loop
    // still has to switch other_volume for each leg.
    auto files = std::make_shared<FlakyFiles>();
    DriveRelocationParts parts;
    parts.db = db_;
    parts.engine = std::make_shared<SyncEngine>(std::move(engine_parts));
    parts.files = files;
    parts.attributes = make_xattr_file_attributes();
    parts.ports = std::make_shared<FilterPorts>(*filter_);
    DriveRelocation relocation(std::move(parts));

    const auto moved = tmp_.path() / "Moved Drive";
    struct Leg {
        const char* name;
        fs::path from;
        fs::path to;
        bool other_volume;
    };
    // The order matters: the second leg leaves from where the first arrived and ends at drive_,
    // where the file is read afterwards.
    for (const Leg& leg :
         {Leg{"renamed", drive_, moved, false}, Leg{"copied back", moved, drive_, true}}) {
        SCOPED_TRACE(leg.name);
        files->other_volume = leg.other_volume;
        auto done = relocation.set_drive_folder(leg.to.string());
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(downloads(id), 0u);
        EXPECT_TRUE(drive_test::is_mount_point(leg.to));
        EXPECT_FALSE(drive_test::is_mount_point(leg.from));
        EXPECT_FALSE(fs::exists(leg.from));
        auto state = filter_->backend().query_placeholder_state(leg.to / "General" / "big.bin");
        ASSERT_TRUE(state);
        EXPECT_TRUE(state->is_placeholder);
        EXPECT_FALSE(state->hydrated);
        EXPECT_EQ(state->identity, id);
        // The full 262144 bytes are reported although nothing is hydrated, so the size has to
        // survive the move with the placeholder.
        EXPECT_EQ(fs::file_size(leg.to / "General" / "big.bin"), content.size());
    }
    // At its place again, the file downloads when a program reads it.
    const auto cat = drive_test::run_capture({"cat", (drive_ / "General" / "big.bin").string()});
    EXPECT_EQ(cat.status, 0);
    EXPECT_TRUE(cat.out == content);
    EXPECT_EQ(downloads(id), 1u);
}

}  // namespace
}  // namespace quorvy::drive_move_test
