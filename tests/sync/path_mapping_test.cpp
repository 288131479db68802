// Path mapping, the drive structure's fixed top, and the unavailable backend.
#include <gtest/gtest.h>

#include <fstream>

#include "keyring/log_capture.h"
#include "sync/sync_fixture.h"
#include "sync/tree/path_mapper.h"

namespace quorvy::sync_test {
namespace {

RemoteFolder folder(std::string id, std::string name, std::optional<std::string> parent,
                    std::optional<std::string> contact = std::nullopt) {
    RemoteFolder f;
    f.id = std::move(id);
    f.name = std::move(name);
    f.parent_id = std::move(parent);
    f.contact = std::move(contact);
    return f;
}

class PathMappingTest : public SyncFixture {};

TEST_F(PathMappingTest, PathsOfCategoriesFoldersAndFiles) {
    ChangesResponse r;
    r.contacts = std::vector<RemoteContact>{{"c1", "Jane", "Doe", "individual", std::nullopt}};
    r.companies = std::vector<RemoteCompany>{{"co1", "Acme: Ltd."}};
    r.folders = {folder("A", "Top", std::nullopt, "c1"), folder("B", "Mid", "A"),
                 folder("C", "Le?af", "B"), folder("L", "Lost", "gone")};
    SyncState stored;
    stored.id = "S";
    stored.type = "folder";
    stored.local_path = "General\\Stored";
    ASSERT_TRUE(db->upsert_sync_state(stored));
    const auto maps = load_folder_paths(*db, r);

    EXPECT_EQ(category_root("c1", "co1", maps), "Contacts\\Jane Doe");
    EXPECT_EQ(category_root(std::nullopt, "co1", maps), "Companies\\Acme_ Ltd");
    // A contact neither listed nor stored has no folder yet: no stray folder named by its id.
    EXPECT_EQ(category_root("unlisted", std::nullopt, maps), std::nullopt);
    EXPECT_EQ(category_root(std::nullopt, std::nullopt, maps), "General");
    // The ancestors' owners are not consulted; a chain maps below the folder's own root.
    EXPECT_EQ(folder_path_via_parents(maps.folders.at("C"), maps), "General\\Top\\Mid\\Le_af");
    EXPECT_EQ(folder_path_via_parents(maps.folders.at("L"), maps), "General\\Lost");

    RemoteFile file;
    file.name = "a.pdf";
    file.folder_id = "A";
    EXPECT_EQ(local_path_for_file(file, maps), "Contacts\\Jane Doe\\Top\\a.pdf");
    file.folder_id = "S";  // not in the response: the stored path
    EXPECT_EQ(local_path_for_file(file, maps), "General\\Stored\\a.pdf");
    file.folder_id = "nowhere";
    file.company = "co1";
    EXPECT_EQ(local_path_for_file(file, maps), "Companies\\Acme_ Ltd\\a.pdf");
    file.company.reset();
    file.contact = "unlisted";
    EXPECT_EQ(local_path_for_file(file, maps), std::nullopt);

    // A contact the response does not list but a category row knows keeps its stored folder.
    SyncState category;
    category.id = "category_contact_c9";
    category.type = "category";
    category.contact_id = "c9";
    category.local_path = "Contacts\\Stored Name";
    ASSERT_TRUE(db->upsert_sync_state(category));
    EXPECT_EQ(category_root("c9", std::nullopt, load_folder_paths(*db, r)),
              "Contacts\\Stored Name");
}

TEST_F(PathMappingTest, ParentCyclesAndNameCollisionsAreReported) {
    testing::LogCapture log;
    ChangesResponse r;
    // A inside B inside A, a folder its own parent, and one below the cycle: each chain is cut
    // at its first repeat, so every path ends and names each folder once.
    r.folders = {folder("A", "A", "B"), folder("B", "B", "A"), folder("S", "S", "S"),
                 folder("C", "C", "B")};
    auto maps = load_folder_paths(*db, r);
    EXPECT_EQ(folder_path_via_parents(maps.folders.at("A"), maps), "General\\A");
    EXPECT_EQ(folder_path_via_parents(maps.folders.at("B"), maps), "General\\A\\B");
    EXPECT_EQ(folder_path_via_parents(maps.folders.at("C"), maps), "General\\A\\B\\C");
    EXPECT_EQ(folder_path_via_parents(maps.folders.at("S"), maps), "General\\S");
    EXPECT_TRUE(
        log.contains(spdlog::level::warn, "Circular parent reference detected at folder A"));
    EXPECT_TRUE(
        log.contains(spdlog::level::warn, "Circular parent reference detected at folder S"));

    // Names that differ only in case are two folders on Linux: no collision.
    const std::string warning =
        "contact folder name collision: 2 contacts share \"Contacts/Zed Quill\" (z1, z2). Their "
        "files will share one directory.";
    r.contacts = std::vector<RemoteContact>{{"z2", "Zed", "Quill", std::nullopt, std::nullopt},
                                            {"z1", "Zed", "Quill", std::nullopt, std::nullopt},
                                            {"z0", "zed", "quill", std::nullopt, std::nullopt}};
    load_folder_paths(*db, r);
    load_folder_paths(*db, r);  // the same set again: no second warning
    auto count = [&] {
        auto lines = log.lines();
        return std::count_if(lines.begin(), lines.end(), [](const auto& l) {
            return l.text.find("collision") != std::string::npos;
        });
    };
    EXPECT_TRUE(log.contains(spdlog::level::warn, warning));
    EXPECT_EQ(count(), 1);
    r.contacts->push_back({"z3", "Zed", "Quill", std::nullopt, std::nullopt});
    load_folder_paths(*db, r);
    EXPECT_EQ(count(), 2);
}

TEST_F(PathMappingTest, DriveStructureAndStubHiding) {
    use_stub_mode();
    std::filesystem::create_directories(at("General\\sub"));
    std::ofstream(at("General\\sub\\x.quorvy")) << "{}";
    std::ofstream(at("General\\x.QUORVY")) << "{}";
    ASSERT_TRUE(ensure_drive_structure(ctx));
    ASSERT_TRUE(ensure_drive_structure(ctx));  // again, over the read-only container
    EXPECT_TRUE(std::filesystem::is_directory(at("Contacts")));
    EXPECT_FALSE(exists("Companies"));
    EXPECT_TRUE(ctx.attributes->marks(at("Contacts"))->readonly);
    // The mark is an attribute, never a permission bit: the program can still write inside.
    EXPECT_NE(
        std::filesystem::status(at("Contacts")).permissions() & std::filesystem::perms::owner_write,
        std::filesystem::perms::none);
    EXPECT_TRUE(ctx.attributes->marks(at("General\\sub\\x.quorvy"))->hidden);
    EXPECT_FALSE(ctx.attributes->marks(at("General\\x.QUORVY"))->hidden);
}

TEST(UnavailableBackend, RefusesAtOnceButReportsWhatIsOnDisk) {
    TempDir tmp;
    auto cloud = cloud_files::make_unavailable_cloud_files();
    EXPECT_FALSE(cloud->is_available());
    auto key = cloud->connect_sync_root(tmp.path(), {});
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().kind(), cloud_files::CloudFilesError::Kind::Unavailable);
    EXPECT_FALSE(cloud->create_placeholders(tmp.path(), {}));
    auto state = cloud->query_placeholder_state(tmp.path());
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->is_placeholder);
    EXPECT_TRUE(state->is_directory);
    EXPECT_EQ(cloud->query_placeholder_state(tmp.path() / "missing").error().kind(),
              cloud_files::CloudFilesError::Kind::NotFound);
}

}  // namespace
}  // namespace quorvy::sync_test
