// Whole sync runs onto the mounted drive: the real engine, the real database and the dev service,
// with the drive tree placing its files through the same sync root that serves the mount.
#include "drive/drive_fixture.h"
#include "sync/engine/sync_engine.h"
#include "test_support/stub_mode_engine.h"

namespace quorvy::drive_test {
namespace {

class EngineOnMountedDrive : public MountedDrive {
  protected:
    void SetUp() override {
        MountedDrive::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        test::DriveTreeParts given;
        given.clock = clock_;
        given.sync_root = filter_;
        // The fixture's registry, not owned here.
        given.suppression =
            std::shared_ptr<EchoSuppression>(std::shared_ptr<void>(), &suppression_);
        engine_ = test::make_engine(client_, db_, drive_, given);
    }

    std::string new_remote_file(const std::string& name, const std::string& content) {
        dev_service::FileFields fields;
        fields.name = name;
        fields.folder_id = "folder-general-templates";
        fields.content = content;
        auto id = service_->create_file(fields);
        EXPECT_TRUE(id) << id.error();
        return id.value_or("");
    }

    // The file's row after a run: it has a path, is not downloaded, and a placeholder of the
    // file's size stands there (never a stub). Nothing here opens the file.
    fs::path placed_file(const std::string& id, std::size_t size) {
        auto row = db_->get_sync_state(id);
        EXPECT_TRUE(row && *row && (*row)->local_path) << id;
        if (!row || !*row || !(*row)->local_path) return {};
        EXPECT_FALSE((*row)->is_downloaded);
        const auto path = native(*(*row)->local_path);
        auto state = filter_->backend().query_placeholder_state(path);
        EXPECT_TRUE(state && state->is_placeholder) << path;
        EXPECT_EQ(fs::file_size(path), size);
        return path;
    }

    std::shared_ptr<const Clock> clock_ = std::make_shared<SystemClock>();
    std::shared_ptr<SyncEngine> engine_;
};

TEST_F(EngineOnMountedDrive, FilesASyncAddsArePlaceholdersThatReadFromTheService) {
    const auto first = pattern(3 * 1024 * 1024 + 17, 3);
    const auto first_id = new_remote_file("Brief.pdf", first);
    auto built = engine_->run_sync();
    ASSERT_TRUE(built) << built.error().to_string();

    const auto path = placed_file(first_id, first.size());
    // Nothing was downloaded by the run itself.
    const auto download = "/v2/desktop/files/" + first_id + "/download";
    const auto asked = [&] {
        int n = 0;
        for (const auto& r : service_->requests()) n += r.path == download ? 1 : 0;
        return n;
    };
    EXPECT_EQ(asked(), 0);
    const auto read = run_capture({"cat", path.string()});
    EXPECT_EQ(read.status, 0);
    EXPECT_TRUE(read.out == first) << "read " << read.out.size() << " bytes";
    EXPECT_EQ(asked(), 1);
    auto row = db_->get_sync_state(first_id);
    ASSERT_TRUE(row && *row);
    EXPECT_TRUE((*row)->is_downloaded);

    // A file that arrives with a later run's changes is a placeholder as well.
    const auto second = pattern(4096, 9);
    const auto second_id = new_remote_file("Later.txt", second);
    auto delta = engine_->run_sync();
    ASSERT_TRUE(delta) << delta.error().to_string();
    const auto later = placed_file(second_id, second.size());
    EXPECT_EQ(run_capture({"cat", later.string()}).out, second);
}

}  // namespace
}  // namespace quorvy::drive_test
