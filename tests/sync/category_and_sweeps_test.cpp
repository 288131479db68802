// Category folders (renames, shared names) and the sweeps' keep-or-remove rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "sync/drive/sidecar.h"
#include "sync/sync_fixture.h"
#include "sync/tree/category_folders.h"
#include "sync/tree/folder_sweeps.h"
#include "sync/tree/path_mapper.h"

namespace quorvy::sync_test {
namespace {

// The two names give the folder name: "Jane" and "Doe" lead to Contacts\Jane Doe.
RemoteContact person(std::string id, std::string first, std::string last) {
    return RemoteContact{std::move(id), std::move(first), std::move(last), "individual",
                         std::nullopt};
}

// Only the database row is made, not a file on disk. The name is the same for every row, so tests
// can tell rows apart only by id and path.
SyncState row_at(std::string id, std::string type, std::string path,
                 std::optional<std::string> contact = std::nullopt, std::string status = "synced") {
    SyncState row;
    row.id = std::move(id);
    row.type = std::move(type);
    row.name = "n";
    row.local_path = std::move(path);
    row.contact_id = std::move(contact);
    row.sync_status = std::move(status);
    return row;
}

class CategoryTest : public SyncFixture {
  public:
    // The base set-up comes first because ctx belongs to it. The tests expect the top folders to
    // be there before the first run.
    void SetUp() override {
        SyncFixture::SetUp();
        ASSERT_TRUE(ensure_drive_structure(ctx));
    }
    // Plays one server answer. The contact list replaces the former one, and the stored folder
    // paths are loaded anew each time because an earlier run may have changed them. The single
    // file is there only to supply an account id, without which the call does nothing.
    void run(const std::vector<RemoteContact>& contacts) {
        response.contacts = contacts;
        RemoteFile file;
        file.id = "f";
        file.account = "acct";
        response.files = {file};
        upsert_category_folders(ctx, load_folder_paths(*db, response), response);
    }
    // Takes the stored form with backslashes, which at() turns into a real path, and creates
    // missing parent folders first.
    void write(const std::string& rel, const std::string& content) {
        std::filesystem::create_directories(at(rel).parent_path());
        std::ofstream(at(rel)) << content;
    }
    ChangesResponse response;
};

TEST_F(CategoryTest, RenameFollowsTheServerAndMovesStoredPaths) {
    run({person("c1", "Jane", "Doe")});
    // The row has no file behind it, so its new path below can only come from rewriting the stored
    // paths under the folder.
    ASSERT_TRUE(db->upsert_sync_state(row_at("f1", "file", "Contacts\\Jane Doe\\a.pdf", "c1")));
    run({person("c1", "Jane", "Smith")});
    EXPECT_FALSE(exists("Contacts\\Jane Doe"));
    EXPECT_TRUE(std::filesystem::is_directory(at("Contacts\\Jane Smith")));
    // The folder must carry the readonly mark under its new name as well.
    EXPECT_TRUE(ctx.attributes->marks(at("Contacts\\Jane Smith"))->readonly);
    EXPECT_EQ((*db->get_sync_state("f1"))->local_path, "Contacts\\Jane Smith\\a.pdf");
    EXPECT_EQ((*db->get_sync_state("category_contact_c1"))->local_path, "Contacts\\Jane Smith");
    // A rename touches two places, so both the old and the new path have to be suppressed.
    EXPECT_TRUE(suppression->was_suppressed("Contacts\\Jane Doe"));
    EXPECT_TRUE(suppression->was_suppressed("Contacts\\Jane Smith"));
}

TEST_F(CategoryTest, FailedRenameKeepsTheOldRowAndDoesNotTakeOverTheBlocker) {
    run({person("c1", "Jane", "Doe")});
    ASSERT_TRUE(db->upsert_sync_state(row_at("f1", "file", "Contacts\\Jane Doe\\a.pdf", "c1")));
    std::filesystem::create_directories(at("Contacts\\Jane Smith"));  // someone else's folder
    run({person("c1", "Jane", "Smith")});
    // Path and name of the category row must stay old together. They record where the folder
    // really is, and the difference from the server's name is what lets a later run try again.
    const auto category = *db->get_sync_state("category_contact_c1");
    EXPECT_EQ(category->local_path, "Contacts\\Jane Doe");
    EXPECT_EQ(category->name, "Jane Doe");
    EXPECT_EQ((*db->get_sync_state("f1"))->local_path, "Contacts\\Jane Doe\\a.pdf");
    EXPECT_TRUE(ctx.attributes->marks(at("Contacts\\Jane Doe"))->readonly);
    // The folder in the way must not be turned into a placeholder, as that would claim a folder
    // this contact does not own.
    EXPECT_FALSE(fake->query_placeholder_state(at("Contacts\\Jane Smith"))->is_placeholder);
    // The blocker gone, the next run completes the rename.
    std::filesystem::remove(at("Contacts\\Jane Smith"));
    run({person("c1", "Jane", "Smith")});
    EXPECT_EQ((*db->get_sync_state("f1"))->local_path, "Contacts\\Jane Smith\\a.pdf");
}

TEST_F(CategoryTest, MissingOldFolderAndNoAccountId) {
    // The row names a folder that was never created on disk. With nothing to rename, the new
    // folder is made and the rows below the old path still move to the new one.
    ASSERT_TRUE(db->upsert_sync_state(row_at("category_contact_c1", "category", "Contacts\\Old")));
    ASSERT_TRUE(db->upsert_sync_state(row_at("f1", "file", "Contacts\\Old\\a.pdf", "c1")));
    run({person("c1", "New", "Name")});
    EXPECT_EQ((*db->get_sync_state("f1"))->local_path, "Contacts\\New Name\\a.pdf");
    EXPECT_TRUE(std::filesystem::is_directory(at("Contacts\\New Name")));

    // Without any account id nothing at all happens.
    ChangesResponse empty;
    // This answer has a contact but no files, hence no account id.
    empty.contacts = std::vector<RemoteContact>{person("c2", "Omar", "H")};
    upsert_category_folders(ctx, load_folder_paths(*db, empty), empty);
    EXPECT_FALSE(exists("Contacts\\Omar H"));
}

// "Jane Doe" and "jane doe" are two folders on Linux: each has its owner, and renaming one moves
// only its rows.
TEST_F(CategoryTest, ContactsDifferingOnlyInCaseHaveAFolderEach) {
    run({person("c1", "Jane", "Doe"), person("c2", "jane", "doe")});
    EXPECT_TRUE(std::filesystem::is_directory(at("Contacts\\Jane Doe")));
    EXPECT_TRUE(std::filesystem::is_directory(at("Contacts\\jane doe")));
    // The lookup uses forward slashes although the rows are stored with backslashes, and it keeps
    // upper and lower case apart.
    EXPECT_EQ(db->owner_for_path("Contacts/Jane Doe"), (OwnerPair{"c1", std::nullopt}));
    EXPECT_EQ(db->owner_for_path("Contacts/jane doe"), (OwnerPair{"c2", std::nullopt}));

    write("Contacts\\Jane Doe\\a.pdf", "one");
    write("Contacts\\jane doe\\b.pdf", "two");
    ASSERT_TRUE(db->upsert_sync_state(row_at("f1", "file", "Contacts\\Jane Doe\\a.pdf", "c1")));
    ASSERT_TRUE(db->upsert_sync_state(row_at("f2", "file", "Contacts\\jane doe\\b.pdf", "c2")));
    // Only c2 changes. A prefix match that ignored case would also catch Contacts\Jane Doe\a.pdf
    // and move c1's row along with it.
    run({person("c1", "Jane", "Doe"), person("c2", "jane", "smith")});
    EXPECT_EQ((*db->get_sync_state("f1"))->local_path, "Contacts\\Jane Doe\\a.pdf");
    EXPECT_EQ((*db->get_sync_state("f2"))->local_path, "Contacts\\jane smith\\b.pdf");
    EXPECT_TRUE(exists("Contacts\\Jane Doe\\a.pdf"));
    EXPECT_TRUE(exists("Contacts\\jane smith\\b.pdf"));
}

// Two contacts share "Jane Doe"; one is renamed. The shared folder keeps its name and the other
// contact's files; the renamed contact gets its own folder with only its own files.
TEST_F(CategoryTest, RenamingOneOfTwoContactsSharingAFolderMovesOnlyItsFiles) {
    // Both contacts get a category row of their own, but the rows point at one folder.
    run({person("c1", "Jane", "Doe"), person("c2", "Jane", "Doe")});
    write("Contacts\\Jane Doe\\Tax\\mine.pdf", "c1");
    write("Contacts\\Jane Doe\\theirs.pdf", "c2");
    // The contact id on each row is what tells the two owners' contents apart inside the shared
    // folder.
    ASSERT_TRUE(db->upsert_sync_state(row_at("t", "folder", "Contacts\\Jane Doe\\Tax", "c1")));
    ASSERT_TRUE(
        db->upsert_sync_state(row_at("f1", "file", "Contacts\\Jane Doe\\Tax\\mine.pdf", "c1")));
    ASSERT_TRUE(
        db->upsert_sync_state(row_at("f2", "file", "Contacts\\Jane Doe\\theirs.pdf", "c2")));
    // The folder cannot be renamed as a whole here, because that would take c2's file along. c1's
    // items have to move one by one, keeping their place below the folder: Tax\mine.pdf stays
    // inside Tax.
    run({person("c1", "Jane", "Smith"), person("c2", "Jane", "Doe")});

    EXPECT_TRUE(exists("Contacts\\Jane Doe\\theirs.pdf"));
    EXPECT_EQ((*db->get_sync_state("f2"))->local_path, "Contacts\\Jane Doe\\theirs.pdf");
    EXPECT_EQ((*db->get_sync_state("category_contact_c2"))->local_path, "Contacts\\Jane Doe");
    EXPECT_TRUE(exists("Contacts\\Jane Smith\\Tax\\mine.pdf"));
    // The subfolder held nothing but c1's file, so it must be moved, not copied or left behind
    // empty.
    EXPECT_FALSE(exists("Contacts\\Jane Doe\\Tax"));
    EXPECT_EQ((*db->get_sync_state("f1"))->local_path, "Contacts\\Jane Smith\\Tax\\mine.pdf");
    EXPECT_EQ((*db->get_sync_state("t"))->local_path, "Contacts\\Jane Smith\\Tax");
    EXPECT_EQ((*db->get_sync_state("category_contact_c1"))->local_path, "Contacts\\Jane Smith");
    EXPECT_TRUE(ctx.attributes->marks(at("Contacts\\Jane Doe"))->readonly);
    EXPECT_TRUE(ctx.attributes->marks(at("Contacts\\Jane Smith"))->readonly);
}

// Adds nothing of its own; it gives the sweep tests their own name and reuses run() and write().
class SweepTest : public CategoryTest {};

// What cannot be read is kept, and a folder that cannot be removed keeps its rows.
TEST_F(SweepTest, ReadAndRemovalFailuresKeepTheFolderAndItsRows) {
    // Builds a folder that a sweep may remove: its only file is in the sidecar format and has a
    // synced row. When it is kept below, the injected failure is the reason.
    auto revoked = [&] {
        ASSERT_TRUE(db->upsert_sync_state(
            row_at("category_contact_gone", "category", "Contacts\\Gone", "gone")));
        write("Contacts\\Gone\\sub\\a.pdf",
              write_sidecar_metadata(SidecarMetadata{"f1", "a", {}, {}, {}, "t", {}, {}, {}, 1}));
        ASSERT_TRUE(
            db->upsert_sync_state(row_at("f1", "file", "Contacts\\Gone\\sub\\a.pdf", "gone")));
    };
    revoked();
    files->failing.insert("Gone/sub");  // its listing fails
    // The answer must be an error, not "nothing untracked", or the caller would take an unreadable
    // folder for an empty one and delete it.
    auto untracked = has_untracked_content(ctx, "Contacts\\Gone");
    EXPECT_FALSE(untracked) << "answered " << *untracked;
    ChangesResponse r;
    // A list that is present but empty means that no contact is left, so every contact's folder is
    // up for removal. A list that is absent would mean that nothing is known.
    r.contacts = std::vector<RemoteContact>{};
    EXPECT_EQ(reconcile_company_folders(ctx, r), 0u);
    EXPECT_TRUE(exists("Contacts\\Gone\\sub\\a.pdf"));
    EXPECT_TRUE((*db->get_sync_state("f1")).has_value());

    files->failing.clear();
    // Now the folder can be read and passes the check, but deleting it fails. Its rows may go only
    // after the folder has gone.
    files->failing_removals.insert("Gone");
    EXPECT_EQ(reconcile_company_folders(ctx, r), 0u);
    EXPECT_TRUE(exists("Contacts\\Gone\\sub\\a.pdf"));
    EXPECT_TRUE((*db->get_sync_state("f1")).has_value());
    // Suppressions begun for the removal must also be ended when the removal fails.
    EXPECT_TRUE(suppression->balanced());

    files->failing_removals.clear();
    // Since the failures left the folder and its rows as they were, the same call now completes
    // the work.
    EXPECT_EQ(reconcile_company_folders(ctx, r), 1u);
    EXPECT_FALSE(exists("Contacts\\Gone"));
    EXPECT_FALSE((*db->get_sync_state("f1")).has_value());
}

// A revoked contact's folder: removed or kept, by what it holds.
TEST_F(SweepTest, ReconcileKeepOrRemoveTable) {
    // Each case fills the folder in its own way and says whether the sweep may remove it. The
    // category row is the same for all of them, so the contents alone decide.
    const struct {
        std::string name;
        std::function<void(SweepTest&)> fill;
        bool removed;
    } cases[] = {
        {"only placeholders and stubs",
         [](SweepTest& t) {
             t.write("Contacts\\Gone\\sub\\a.pdf", write_sidecar_metadata(SidecarMetadata{
                                                       "f1", "a", {}, {}, {}, "t", {}, {}, {}, 1}));
             ASSERT_TRUE(t.db->upsert_sync_state(
                 row_at("f1", "file", "Contacts\\Gone\\sub\\a.pdf", "gone")));
             // These two files have no rows, yet they do not count as the user's own content and
             // do not save the folder.
             t.write("Contacts\\Gone\\desktop.ini", "junk");
             t.write("Contacts\\Gone\\x.quorvy", "legacy");
         },
         true},
        {"an untracked user file",
         [](SweepTest& t) { t.write("Contacts\\Gone\\mine.docx", "user"); }, false},
        {"a modified row",
         [](SweepTest& t) {
             // The file is tracked, but its status says that it holds local changes, which a
             // removal would lose.
             t.write("Contacts\\Gone\\a.pdf", "edited");
             ASSERT_TRUE(t.db->upsert_sync_state(
                 row_at("f1", "file", "Contacts\\Gone\\a.pdf", "gone", "modified")));
         },
         false},
        {"a pending_download row",
         [](SweepTest& t) {
             // No file is written here: the unfinished row is enough to keep the folder.
             ASSERT_TRUE(t.db->upsert_sync_state(
                 row_at("f1", "file", "Contacts\\Gone\\a.pdf", "gone", "pending_download")));
         },
         false},
        {"a link to a folder outside",
         [](SweepTest& t) {
             // The link leads out of the contact's folder. The sweep must neither follow it nor
             // treat it as something it may delete, so the folder stays.
             std::filesystem::create_directories(t.at("Contacts\\Gone"));
             std::filesystem::create_directory_symlink(t.tmp.path(), t.at("Contacts\\Gone\\out"));
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Created here because the case with only a pending row puts nothing on disk, and the
        // folder has to exist for the result to mean anything.
        std::filesystem::create_directories(at("Contacts\\Gone"));
        ASSERT_TRUE(db->upsert_sync_state(
            row_at("category_contact_gone", "category", "Contacts\\Gone", "gone")));
        c.fill(*this);
        ChangesResponse r;
        r.contacts = std::vector<RemoteContact>{};
        const auto pruned = reconcile_company_folders(ctx, r);
        EXPECT_EQ(exists("Contacts\\Gone"), !c.removed);
        EXPECT_EQ((*db->get_sync_state("category_contact_gone")).has_value(), !c.removed);
        EXPECT_EQ(pruned, c.removed ? 1u : 0u);
        // Clean slate for the next case.
        (void)ctx.attributes->set_plain_directory(at("Contacts"));
        // Contacts can carry the readonly mark after a sweep, so it is made plain first; deleting
        // an entry needs write access to its parent.
        std::filesystem::remove_all(at("Contacts\\Gone"));
        // Cases that keep the folder also keep their rows, which would otherwise decide the next
        // case.
        ASSERT_TRUE(db->clear_all_sync_data());
    }
}

TEST_F(SweepTest, RemovalSilencesEveryDescendantAndDeletesItsRows) {
    write("Contacts\\Gone\\deep\\er\\a.pdf",
          write_sidecar_metadata(SidecarMetadata{"f1", "a", {}, {}, {}, "t", {}, {}, {}, 1}));
    ASSERT_TRUE(db->upsert_sync_state(
        row_at("category_contact_gone", "category", "Contacts\\Gone", "gone")));
    ASSERT_TRUE(
        db->upsert_sync_state(row_at("f1", "file", "Contacts\\Gone\\deep\\er\\a.pdf", "gone")));
    // Besides its row, the file gets a pin and a queued upload, so the removal has to clear three
    // kinds of record.
    ASSERT_TRUE(db->pin_file_row("f1"));
    ASSERT_TRUE(db->enqueue_change("upload", "file", "f1", "Contacts\\Gone\\deep\\er\\a.pdf",
                                   std::nullopt));
    // This change has no file id and a full path on disk instead of the stored form, so it can
    // only be found by its path.
    ASSERT_TRUE(db->enqueue_change("upload", "file", std::nullopt,
                                   (at("Contacts\\Gone") / "new.pdf").string(), std::nullopt));
    // Gone2 begins with the same letters as Gone but is a sibling. Matching by path must stop at a
    // separator, or this upload would be lost.
    ASSERT_TRUE(db->enqueue_change("upload", "file", std::nullopt,
                                   (at("Contacts\\Gone2") / "keep.pdf").string(), std::nullopt));
    ChangesResponse r;
    r.contacts = std::vector<RemoteContact>{};
    EXPECT_EQ(reconcile_company_folders(ctx, r), 1u);
    // Each level between the folder and its file is checked, not just the two ends.
    for (const auto& p : {"Contacts\\Gone", "Contacts\\Gone\\deep", "Contacts\\Gone\\deep\\er",
                          "Contacts\\Gone\\deep\\er\\a.pdf"})
        EXPECT_TRUE(suppression->was_suppressed(p)) << p;
    EXPECT_TRUE(suppression->balanced());
    EXPECT_FALSE((*db->get_sync_state("f1")).has_value());
    EXPECT_FALSE(*db->is_pinned("f1"));
    EXPECT_EQ(*db->count_pending_changes(), 1);  // only the one in Gone2
    const auto activity = *db->list_recent_activity(10);
    // One entry for the whole folder, not one for each item inside it.
    ASSERT_EQ(activity.size(), 1u);
    EXPECT_EQ(activity[0].local_path, "Contacts\\Gone");
}

TEST_F(SweepTest, AFolderSharedWithALiveContactIsNeverRemoved) {
    // Two contacts with one folder name; one of them is revoked.
    run({person("c1", "Jane", "Doe"), person("c2", "Jane", "Doe")});
    write("Contacts\\Jane Doe\\a.pdf",
          write_sidecar_metadata(SidecarMetadata{"f1", "a", {}, {}, {}, "t", {}, {}, {}, 1}));
    ASSERT_TRUE(db->upsert_sync_state(row_at("f1", "file", "Contacts\\Jane Doe\\a.pdf", "c1")));
    ChangesResponse r;
    r.contacts = std::vector<RemoteContact>{person("c1", "Jane", "Doe")};
    // The count covers dropped rows as well as removed folders: c2's category row goes, while c1
    // still lays claim to the folder and so everything in it stays.
    EXPECT_EQ(reconcile_company_folders(ctx, r), 1u);  // the stale row only
    EXPECT_TRUE(exists("Contacts\\Jane Doe\\a.pdf"));
    EXPECT_TRUE((*db->get_sync_state("f1")).has_value());
    EXPECT_FALSE((*db->get_sync_state("category_contact_c2")).has_value());
    EXPECT_TRUE((*db->get_sync_state("category_contact_c1")).has_value());
}

TEST_F(SweepTest, ContactAndCompanySweeps) {
    run({person("c1", "Jane", "Doe")});
    // Begins like the live contact's name but is not equal to it, so it must go.
    std::filesystem::create_directories(at("Contacts\\JANE DOE X"));
    std::filesystem::create_directories(at("Contacts\\Stranger"));
    write("Contacts\\Keeper\\mine.txt", "user");
    std::filesystem::create_directories(at("Companies\\Old Co"));
    std::filesystem::create_directories(at("Companies\\acme holdings"));
    ChangesResponse r;
    // The folder on disk is "Jane Doe" and the server now says "jane doe". The sweep compares
    // names without regard to case, so the folder counts as known.
    r.contacts = std::vector<RemoteContact>{person("c1", "jane", "doe")};  // key matches
    r.companies = std::vector<RemoteCompany>{{"co1", "Acme Holdings"}};
    // The three are JANE DOE X, Stranger and Old Co, all empty. Keeper has no contact either, but
    // its file saves it, and "acme holdings" matches the company apart from its case.
    EXPECT_EQ(reconcile_company_folders(ctx, r), 3u);
    EXPECT_TRUE(exists("Contacts\\Jane Doe"));
    EXPECT_FALSE(exists("Contacts\\JANE DOE X"));
    EXPECT_FALSE(exists("Contacts\\Stranger"));
    EXPECT_TRUE(exists("Contacts\\Keeper\\mine.txt"));
    EXPECT_FALSE(exists("Companies\\Old Co"));
    EXPECT_TRUE(exists("Companies\\acme holdings"));
    // The sweep deletes inside Contacts, and the readonly mark must be in place again afterwards.
    EXPECT_TRUE(ctx.attributes->marks(at("Contacts"))->readonly);

    // An absent contacts list sweeps no contact folder.
    std::filesystem::create_directories(at("Contacts\\Another"));
    // A default answer leaves the contacts list absent, which is not the same as the empty list
    // used in the tests above.
    EXPECT_EQ(reconcile_company_folders(ctx, ChangesResponse{}), 0u);
    EXPECT_TRUE(exists("Contacts\\Another"));

    // A folder that cannot be removed is kept and reported.
    files->failing.insert("Another");
    // The folder is empty and belongs to no contact, so only the injected failure keeps it, and it
    // must not be counted as removed.
    EXPECT_EQ(reconcile_company_folders(ctx, r), 0u);
    EXPECT_TRUE(exists("Contacts\\Another"));
}

}  // namespace
}  // namespace quorvy::sync_test
