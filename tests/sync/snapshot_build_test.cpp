// Drive trees built from snapshots served by the dev service, into a real folder and database,
// in stub mode and with the recording backend.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "services/api_endpoints.h"
#include "sync/drive/sidecar.h"
#include "sync/sync_fixture.h"
#include "sync/tree/tree_writer.h"
#include "test_support/files.h"
#include "test_support/world.h"

namespace quorvy::sync_test {
namespace {

using nlohmann::json;

using test::read_file;

class SnapshotBuildTest : public SyncFixture {
  protected:
    // The sample data set plus hostile names from the server.
    ChangesResponse served_snapshot() {
        json data = test::sample_data();
        const std::string long_name = std::string(300, 'x') + ".pdf";
        for (const auto& [id, name] :
             std::vector<std::pair<std::string, std::string>>{{"h-dotdot", ".."},
                                                              {"h-slash", "../../escape.txt"},
                                                              {"h-con", "CON"},
                                                              {"h-dots", "report..."},
                                                              {"h-long", long_name},
                                                              {"h-case1", "Report.pdf"},
                                                              {"h-case2", "report.PDF"}})
            data["files"].push_back(
                {{"_id", id}, {"name", name}, {"mimeType", "text/plain"}, {"content", "abc"}});
        data["folders"].push_back({{"_id", "h-folder"}, {"name", "a:b."}});
        EXPECT_TRUE(test::start_dev_service(service, data));
        client = std::make_unique<ApiClient>(test::client_options(service->api_base_url()));
        EXPECT_TRUE(test::sign_in(*service, *client));
        auto page = api::get_snapshot_page(*client, std::nullopt);
        EXPECT_TRUE(page) << page.error().to_string();
        return *page;
    }

    // Every entry of the drive stays below the drive root.
    void expect_contained() {
        const auto root = std::filesystem::weakly_canonical(ctx.drive_root).string();
        for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp.path())) {
            const auto path = entry.path().string();
            if (path.rfind((tmp.path() / "data").string(), 0) == 0) continue;
            EXPECT_EQ(path.rfind(root, 0), 0u) << path << " escaped the drive";
        }
    }

    std::unique_ptr<dev_service::DevService> service;
    std::unique_ptr<ApiClient> client;
};

TEST_F(SnapshotBuildTest, StubModeBuildsTheWholeTreeWithStubsAndRows) {
    use_stub_mode();
    const auto snapshot = served_snapshot();
    const auto report = build_from_snapshot(ctx, snapshot);
    EXPECT_TRUE(report.errors.empty()) << report.errors.front().message;
    EXPECT_EQ(report.folders_created, 7u);
    EXPECT_EQ(report.files_created, snapshot.files.size());

    // Folders by owner, parents before children; names sanitised on disk, remote names in rows.
    EXPECT_TRUE(
        std::filesystem::is_directory(at("Contacts\\Jane Doe\\Tax Returns\\2023\\Receipts")));
    EXPECT_TRUE(
        std::filesystem::is_directory(at("Companies\\Acme Holdings Ltd\\Contracts\\Signed")));
    EXPECT_TRUE(std::filesystem::is_directory(at("General\\a_b")));
    EXPECT_EQ((*db->get_sync_state("h-folder"))->name, "a:b.");

    // A stub at the file's own path, parseable, and the file row not downloaded.
    const auto w2 = at("Contacts\\Jane Doe\\Tax Returns\\2023\\W2 2023.pdf");
    auto stub = read_sidecar_metadata(read_file(w2));
    ASSERT_TRUE(stub) << stub.error();
    EXPECT_EQ(stub->id, "file-jane-w2");
    auto row = *db->get_sync_state("file-jane-w2");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->local_path, "Contacts\\Jane Doe\\Tax Returns\\2023\\W2 2023.pdf");
    EXPECT_FALSE(row->is_downloaded);
    EXPECT_EQ(row->sync_status, "synced");

    // Hostile names never leave the drive and never become reserved names.
    const std::map<std::string, std::string> expected = {
        {"h-dotdot", "General\\Untitled"},  {"h-slash", "General\\_.._escape.txt"},
        {"h-con", "General\\_CON"},         {"h-dots", "General\\report"},
        {"h-case1", "General\\Report.pdf"}, {"h-case2", "General\\report (2).PDF"}};
    for (const auto& [id, path] : expected) {
        auto r = *db->get_sync_state(id);
        ASSERT_TRUE(r) << id;
        EXPECT_EQ(r->local_path, path) << id;
        EXPECT_TRUE(exists(path)) << path;
    }
    const auto long_path = *(*db->get_sync_state("h-long"))->local_path;
    EXPECT_EQ(long_path.size(), std::string("General\\").size() + 240);
    expect_contained();

    // The category rows, the read-only containers, the global window closed again.
    EXPECT_TRUE((*db->get_sync_state("category_contact_contact-jane")).has_value());
    EXPECT_TRUE(ctx.attributes->marks(at("Contacts"))->readonly);
    EXPECT_TRUE(ctx.attributes->marks(at("Contacts\\Jane Doe"))->readonly);
    EXPECT_EQ(suppression->windows_open, 0);
    EXPECT_EQ(suppression->windows_closed, 1);
    EXPECT_TRUE(suppression->balanced());
    EXPECT_TRUE(suppression->was_suppressed("Contacts\\Jane Doe\\Tax Returns\\2023"));

    // A second build adopts everything: no new names, stubs unchanged.
    const auto before = read_file(w2);
    const auto again = build_from_snapshot(ctx, snapshot);
    EXPECT_TRUE(again.errors.empty());
    EXPECT_EQ((*db->get_sync_state("h-case2"))->local_path, "General\\report (2).PDF");
    EXPECT_EQ(read_file(w2), before);
    EXPECT_FALSE(exists("General\\Report (2).pdf"));
}

TEST_F(SnapshotBuildTest, PlaceholdersThroughTheBackendAndStubsForUnknownSizes) {
    auto snapshot = served_snapshot();
    snapshot.files.front().size.reset();  // a size the server did not give
    const auto report = build_from_snapshot(ctx, snapshot);
    EXPECT_TRUE(report.errors.empty());

    const auto w2 = at("Contacts\\Jane Doe\\Tax Returns\\2023\\W2 2023.pdf");
    auto state = fake->query_placeholder_state(w2);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->is_placeholder);
    EXPECT_EQ(state->identity, "file-jane-w2");
    EXPECT_EQ(state->logical_size, 2048);
    // Containers and category folders carry their identities.
    EXPECT_EQ(fake->query_placeholder_state(at("Contacts"))->identity, "container_Contacts");
    EXPECT_EQ(fake->query_placeholder_state(at("Contacts\\Jane Doe"))->identity,
              "category_contact_contact-jane");
    // No placeholder of unknown size: the file got a stub.
    const auto& first = snapshot.files.front();
    const auto first_path = at(*(*db->get_sync_state(first.id))->local_path);
    EXPECT_FALSE(fake->query_placeholder_state(first_path)->is_placeholder);
    EXPECT_TRUE(is_stub_file(first_path));
    // One start of the sync root served the whole build.
    EXPECT_EQ(fake->calls_starting("connect").size(), 1u);
}

TEST_F(SnapshotBuildTest, FoldersParentsFirstNoneBelowDeletedFoldersAndCyclesCut) {
    use_stub_mode();
    auto folder = [](std::string id, std::optional<std::string> parent, bool deleted = false) {
        RemoteFolder f;
        f.id = f.name = std::move(id);
        f.parent_id = std::move(parent);
        f.account = "acct";
        f.is_deleted = deleted;
        return f;
    };
    ChangesResponse snapshot;
    snapshot.folders = {folder("C", "B"),
                        folder("B", "A"),
                        folder("A", std::nullopt),
                        folder("Orphan", "missing"),
                        folder("Dead", std::nullopt, true),
                        folder("UnderDead", "Dead"),
                        folder("X", "Y"),
                        folder("Y", "X")};
    const auto report = build_from_snapshot(ctx, snapshot);
    EXPECT_TRUE(report.errors.empty());
    std::vector<std::string> made;
    for (const auto& p : suppression->suppressed)
        if (p.rfind("General\\", 0) == 0) made.push_back(p);
    // The cycle X-Y is cut at its first repeat (X): X at the top, Y inside it, both with rows.
    EXPECT_THAT(made, ::testing::ElementsAre("General\\A", "General\\Orphan", "General\\X",
                                             "General\\A\\B", "General\\X\\Y", "General\\A\\B\\C"));
    EXPECT_FALSE(exists("General\\UnderDead"));
    EXPECT_EQ((*db->get_sync_state("Y"))->local_path, "General\\X\\Y");
    EXPECT_FALSE(exists("General\\X\\Y\\X"));
}

TEST_F(SnapshotBuildTest, MissingContactsFolderFailsTheBuildAsOneDriveError) {
    use_stub_mode();
    files->failing.insert("Contacts");
    const auto report = build_from_snapshot(ctx, ChangesResponse{});
    ASSERT_EQ(report.errors.size(), 1u);
    EXPECT_EQ(report.errors[0].kind, "drive");
    EXPECT_EQ(report.errors[0].id, "");
    EXPECT_EQ(report.folders_created + report.files_created, 0u);
    EXPECT_EQ(suppression->windows_open, 0);
}

}  // namespace
}  // namespace quorvy::sync_test
