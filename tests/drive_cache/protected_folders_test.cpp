// Repair of the protected folders on a real temporary drive and database, with the recording
// Cloud Files backend (placeholders) or without on-demand files.
#include "sync/tree/protected_folders.h"

#include <gtest/gtest.h>

#include <fstream>

#include "sync/drive/sidecar.h"
#include "sync/sync_fixture.h"

namespace quorvy::sync_test {
namespace {

// Puts protected folders back after a rename or a deletion and checks the result against a real
// directory tree and database rows. Tests arrange rows and disk, call the repair functions
// directly, then look at the disk, the rows or the calls the fake backend recorded. Rows hold
// drive-relative paths with backslashes, while at() takes the same path with forward slashes, so
// both spellings have to be kept in step. SetUp stores the drive root as a setting, which the
// restore and the lookup of a renamed folder depend on.
class ProtectedFoldersTest : public SyncFixture {
  protected:
    void SetUp() override {
        SyncFixture::SetUp();
        std::filesystem::create_directories(ctx.drive_root / "Contacts");
        ASSERT_TRUE(db->set_setting("drive_folder_path", ctx.drive_root.string()));
    }

    // The id doubles as the name. A size left out stays nullopt, which means unknown and is a
    // different case from 0.
    void row(const std::string& id, const std::string& type, const std::string& local_path,
             const std::string& status = "synced", std::optional<std::int64_t> size = {}) {
        SyncState r;
        r.id = id;
        r.type = type;
        r.name = id;
        r.local_path = local_path;
        r.sync_status = status;
        r.size = size;
        ASSERT_TRUE(db->upsert_sync_state(r));
    }

    // An ofstream does not create missing folders, so the parents come first. With no content the
    // result is still an empty file.
    void make(const std::string& rel, const std::string& content = "") {
        std::filesystem::create_directories(at(rel).parent_path());
        std::ofstream(at(rel)) << content;
    }

    // Ann's contact folder with a sub-folder and a file, as the rows know them.
    void ann_rows(const std::string& status = "synced") {
        // The category row stays "synced" whatever status is passed; the folder and file rows take
        // it.
        row("cat-ann", "category", "Contacts\\Ann");
        row("folder-tax", "folder", "Contacts\\Ann\\Tax", status);
        row("file-w2", "file", "Contacts\\Ann\\Tax\\W2.pdf", status, 10);
    }
};

TEST(ProtectedPaths, Predicates) {
    // Exactly one name below a container counts. Either separator is accepted, and doubled or
    // trailing ones are ignored.
    for (const char* yes : {"Contacts\\Ann", "Companies/Acme/", "Contacts\\\\Ann"}) {
        EXPECT_TRUE(is_category_folder_path(yes)) << yes;
    }
    // A bare container has too few parts and "Contacts\Ann\x" too many; "contacts" fails because
    // the comparison is case-sensitive.
    for (const char* no : {"Contacts", "contacts\\Ann", "Contacts\\Ann\\x", ""}) {
        EXPECT_FALSE(is_category_folder_path(no)) << no;
    }
    for (const char* yes : {"Contacts", "Contacts\\", "Companies//"}) {
        EXPECT_TRUE(is_root_container_path(yes)) << yes;
    }
    for (const char* no : {"Contacts\\Ann", "companies", ""}) {
        EXPECT_FALSE(is_root_container_path(no)) << no;
    }
}

// Ann renamed to Ann2 in the drive: either event handled first brings Ann back with its content.
TEST_F(ProtectedFoldersTest, ARenamedCategoryFolderIsRenamedBackFromEitherEvent) {
    for (const bool removal_first : {true, false}) {
        SCOPED_TRACE(removal_first ? "removal first" : "creation first");
        // Both passes share one fixture, so the Ann folder restored by the first pass must go
        // before the second.
        std::filesystem::remove_all(at("Contacts"));
        ann_rows();
        // The text tells a real rename back from a rebuild: a file recreated from its row would
        // not contain "mine".
        make("Contacts/Ann2/Tax/W2.pdf", "mine");
        if (removal_first) {
            put_back_category_folder(ctx, "Contacts\\Ann");
            // A rename touches both of its ends, so both paths are expected to have been
            // suppressed.
            EXPECT_TRUE(suppression->was_suppressed("Contacts\\Ann"));
            EXPECT_TRUE(suppression->was_suppressed("Contacts\\Ann2"));
            EXPECT_TRUE(suppression->balanced());
        } else {
            revert_category_rename(ctx, at("Contacts/Ann2"), "Contacts\\Ann2");
        }
        EXPECT_FALSE(exists("Contacts/Ann2"));
        std::ifstream in(at("Contacts/Ann/Tax/W2.pdf"));
        std::string content;
        in >> content;
        EXPECT_EQ(content, "mine");
    }
}

TEST_F(ProtectedFoldersTest, ADeletedCategoryFolderComesBackFromTheRows) {
    // Starting from "modified" makes the "synced" checks below meaningful, since the restore
    // itself has to reset the rows.
    ann_rows("modified");
    put_back_category_folder(ctx, "Contacts\\Ann");
    EXPECT_TRUE(std::filesystem::is_directory(at("Contacts/Ann/Tax")));
    EXPECT_TRUE(exists("Contacts/Ann/Tax/W2.pdf"));
    // Three rows give one create call: W2.pdf becomes a placeholder, the folders are ordinary
    // directories.
    EXPECT_EQ(fake->calls_starting("create").size(), 1u);
    EXPECT_EQ((**db->get_sync_state("folder-tax")).sync_status, "synced");
    EXPECT_EQ((**db->get_sync_state("file-w2")).sync_status, "synced");
}

TEST_F(ProtectedFoldersTest, WithoutOnDemandFilesOnlyTheFoldersComeBack) {
    use_stub_mode();
    ann_rows("modified");
    restore_vetoed_subtree(ctx, "Contacts\\Ann");
    EXPECT_TRUE(std::filesystem::is_directory(at("Contacts/Ann/Tax")));
    EXPECT_FALSE(exists("Contacts/Ann/Tax/W2.pdf"));
    // The row is reset even though no file was put on the disk.
    EXPECT_EQ((**db->get_sync_state("file-w2")).sync_status, "synced");
}

// A row the server gave no size: a placeholder of size 0 would never read, so its stub comes
// back (the download fills it), while a sized row gets its placeholder.
TEST_F(ProtectedFoldersTest, AFileOfUnknownSizeComesBackAsAStub) {
    ann_rows();
    row("file-nosize", "file", "Contacts\\Ann\\Tax\\scan.pdf");
    restore_vetoed_subtree(ctx, "Contacts\\Ann");
    EXPECT_TRUE(is_stub_file(at("Contacts/Ann/Tax/scan.pdf")));
    // The backend is available here, so it is the missing size alone that turns this file into a
    // stub.
    EXPECT_FALSE(fake->query_placeholder_state(at("Contacts/Ann/Tax/scan.pdf"))->is_placeholder);
    EXPECT_EQ(fake->query_placeholder_state(at("Contacts/Ann/Tax/W2.pdf"))->logical_size, 10);
    EXPECT_EQ(fake->calls_starting("create").size(), 1u);
}

TEST_F(ProtectedFoldersTest, TheFirstUnknownFolderInListingOrderIsTaken) {
    row("cat-bob", "category", "Contacts\\Bob");
    std::filesystem::create_directories(at("Contacts/Bob"));
    std::filesystem::create_directories(at("Contacts/X1"));
    std::filesystem::create_directories(at("Contacts/X2"));
    make("Contacts/not-a-folder");
    std::optional<std::filesystem::path> first;
    // Directory iteration has no specified order, so the expected folder is found by listing
    // rather than written down: if X2 is listed before X1, X2 is the answer. Bob is skipped
    // because it has a row, and not-a-folder because it is a file.
    for (const auto& e : std::filesystem::directory_iterator(at("Contacts"))) {
        const auto name = e.path().filename();
        if (e.is_directory() && name != "Bob") {
            first = e.path();
            break;
        }
    }
    EXPECT_EQ(find_renamed_category_folder(ctx, "Contacts\\Ann"), first);
}

TEST_F(ProtectedFoldersTest, ADuplicateIsRemovedOnlyWhenItHoldsNothingUntracked) {
    row("cat-bob", "category", "Contacts\\Bob");
    std::filesystem::create_directories(at("Contacts/Bob"));
    // Bob is still in place, so "Bob copy" is a duplicate and not a renamed Bob. Its a.pdf has a
    // row; Thumbs.db has none, yet does not keep the folder alive.
    row("file-tracked", "file", "Contacts\\Bob copy\\a.pdf");
    make("Contacts/Bob copy/a.pdf");
    make("Contacts/Bob copy/Thumbs.db");
    revert_category_rename(ctx, at("Contacts/Bob copy"), "Contacts\\Bob copy");
    EXPECT_FALSE(exists("Contacts/Bob copy"));

    // No row knows letter.txt, so removing this folder would lose the user's only copy.
    make("Contacts/Bob 2/letter.txt", "mine");
    revert_category_rename(ctx, at("Contacts/Bob 2"), "Contacts\\Bob 2");
    EXPECT_TRUE(exists("Contacts/Bob 2/letter.txt"));
    EXPECT_TRUE(exists("Contacts/Bob"));
}

TEST_F(ProtectedFoldersTest, DeletedContainersAndCategoryFoldersAreRecreated) {
    // SetUp creates only Contacts, so Companies is really absent here.
    recreate_root_container(ctx, at("Companies"), "Companies");
    EXPECT_TRUE(std::filesystem::is_directory(at("Companies")));
    auto marks = ctx.attributes->marks(at("Companies"));
    ASSERT_TRUE(marks) << marks.error();
    EXPECT_TRUE(marks->readonly);
    // The container now carries the read-only mark, and creating a folder inside it must still
    // work.
    recreate_category_folder(ctx, at("Companies/Acme"), "Companies\\Acme");
    EXPECT_TRUE(std::filesystem::is_directory(at("Companies/Acme")));
}

TEST_F(ProtectedFoldersTest, WithoutTheDriveSettingRestoreAndLookupDoNothing) {
    ASSERT_TRUE(db->delete_setting("drive_folder_path"));
    ann_rows();
    // Rows and an unknown folder are both present, so the missing setting is the one thing that
    // can stop the restore and the lookup.
    std::filesystem::create_directories(at("Contacts/Unknown"));
    restore_vetoed_subtree(ctx, "Contacts\\Ann");
    EXPECT_FALSE(exists("Contacts/Ann"));
    EXPECT_EQ(find_renamed_category_folder(ctx, "Contacts\\Ann"), std::nullopt);
}

}  // namespace
}  // namespace quorvy::sync_test
