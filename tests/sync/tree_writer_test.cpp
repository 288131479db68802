// The tree writer's naming, adoption and replacement rules, and the sync root's cool-down.
#include <gtest/gtest.h>

#include <fstream>

#include "sync/drive/sidecar.h"
#include "sync/sync_fixture.h"
#include "sync/tree/tree_writer.h"

namespace quorvy::sync_test {
namespace {

// Passing std::nullopt as the size gives a file whose size the server did not report, which is
// different from a size of 0.
RemoteFile remote_file(std::string id, std::string name, std::optional<std::int64_t> size = 10) {
    RemoteFile f;
    f.id = std::move(id);
    f.name = std::move(name);
    f.account = "acct";
    f.size = size;
    f.updated_at = "2024-01-01T00:00:00.000Z";
    return f;
}

// The type is "file" even where a test puts a directory at the path. The status matters for forced
// replacement: "modified" stands for work not yet synced.
SyncState file_row(std::string id, std::string path, std::string status = "synced") {
    SyncState row;
    row.id = std::move(id);
    row.type = "file";
    row.name = "x";
    row.local_path = std::move(path);
    row.sync_status = std::move(status);
    return row;
}

// Tests start in stub mode; those that need real placeholders switch to the recording backend
// themselves.
class TreeWriterTest : public SyncFixture {
  protected:
    void SetUp() override {
        SyncFixture::SetUp();
        // Has to follow the base SetUp, which installs the recording backend and would otherwise
        // replace this choice.
        use_stub_mode();
        // write() does not create parent folders, so General must exist before a test puts a file
        // in it.
        std::filesystem::create_directories(at("General"));
    }
    void write(const std::string& rel, const std::string& content) {
        std::ofstream(at(rel), std::ios::binary) << content;
    }
    // Uses the production sidecar writer, so the content is recognised as a stub and not taken for
    // a user's file.
    std::string stub_of(const std::string& id) {
        return write_sidecar_metadata(sidecar_for(remote_file(id, "n")));
    }
    // Shared by the calls of one test. A name handed out by one call is taken for the next, even
    // when neither a file nor a row exists for it yet.
    BuildCache cache;
};

// What stands at the candidate × whose row × folder or file: adopted, or a new name.
TEST_F(TreeWriterTest, AdoptionTable) {
    enum class Entry { Nothing, Directory, RegularFile, Stub };
    enum class Row { None, SameId, OtherId };
    // Each case gives what is on disk, who owns the row for that path, whether a folder is wanted,
    // and whether the wanted name is kept. The caller's id is "me" throughout.
    const struct {
        Entry entry;
        Row row;
        bool folder;
        bool adopted;
    } cases[] = {
        {Entry::Nothing, Row::None, false, true},
        {Entry::Directory, Row::None, true, true},
        {Entry::Directory, Row::None, false, false},
        {Entry::RegularFile, Row::None, true, false},
        {Entry::RegularFile, Row::None, false, false},  // foreign content stays untouched
        {Entry::Stub, Row::None, false, true},
        {Entry::Stub, Row::OtherId, false, false},
        {Entry::RegularFile, Row::SameId, false, true},
        {Entry::Directory, Row::SameId, false, true},
        {Entry::Directory, Row::OtherId, true, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case needs a fresh name because the cache lives across the loop and would still
        // hold the names claimed by earlier cases.
        const std::string name = "case" + std::to_string(++n) + ".pdf";
        const std::string rel = "General\\" + name;
        if (c.entry == Entry::Directory) std::filesystem::create_directories(at(rel));
        if (c.entry == Entry::RegularFile) write(rel, "%PDF real");
        if (c.entry == Entry::Stub) write(rel, stub_of("someone"));
        if (c.row != Row::None) {
            ASSERT_TRUE(
                db->upsert_sync_state(file_row(c.row == Row::SameId ? "me" : "other", rel)));
        }
        // Case 3, for example, finds a directory at General\case3.pdf while asking for a file, so
        // it gets General\case3 (2).pdf.
        const auto got = adopt_or_pick_free_name(ctx, "me", rel, c.folder, cache);
        EXPECT_EQ(got == rel, c.adopted) << "case " << n << " got " << got;
        if (!c.adopted) {
            EXPECT_EQ(got, "General\\case" + std::to_string(n) + " (2).pdf");
        }
        // The ids "me" and "other" are reused, so the row goes before the next case sets up its
        // own owner.
        if (c.row != Row::None) {
            ASSERT_TRUE(db->delete_sync_state(c.row == Row::SameId ? "me" : "other"));
        }
    }
}

TEST_F(TreeWriterTest, NamesDifferingOnlyInCaseAndExhaustedNumbers) {
    EXPECT_EQ(adopt_or_pick_free_name(ctx, "a", "General\\Report.pdf", false, cache),
              "General\\Report.pdf");
    // Nothing was written for "a", so the clash comes from its earlier claim. The number goes
    // before the extension, and the requested spelling is kept.
    EXPECT_EQ(adopt_or_pick_free_name(ctx, "b", "General\\report.PDF", false, cache),
              "General\\report (2).PDF");
    // A foreign entry whose name differs only in case occupies the name too.
    write("General\\notes.txt", "mine");
    EXPECT_EQ(adopt_or_pick_free_name(ctx, "c", "General\\Notes.txt", false, cache),
              "General\\Notes (2).txt");
    // Folders split like files: a second Q1.2024 is Q1 (2).2024.
    std::filesystem::create_directories(at("General\\Q1.2024"));
    // The row of another id is what forces a new name; a directory without a row would be adopted,
    // as in the table above.
    ASSERT_TRUE(db->upsert_sync_state(file_row("other", "General\\Q1.2024")));
    EXPECT_EQ(adopt_or_pick_free_name(ctx, "d", "General\\Q1.2024", true, cache),
              "General\\Q1 (2).2024");

    write("General\\x.txt", "x");
    // Together with x.txt this occupies every numbered name up to x (999).txt, so the search has
    // to fall back to another form of name.
    for (int i = 2; i <= 999; ++i) write("General\\x (" + std::to_string(i) + ").txt", "x");
    const auto got = adopt_or_pick_free_name(ctx, "e", "General\\x.txt", false, cache);
    EXPECT_EQ(got.rfind("General\\x_", 0), 0u) << got;
    // The fallback is an underscore, 36 more characters and the extension: 10 for General\x_, plus
    // 36, plus 4 for .txt, makes 50.
    EXPECT_EQ(got.size(), std::string("General\\x_").size() + 36 + 4) << got;
}

TEST_F(TreeWriterTest, StubsAreWrittenOnceAndNeverOverExistingFiles) {
    const auto file = remote_file("f1", "a.pdf", std::nullopt);
    ASSERT_TRUE(create_placeholder_or_stub(ctx, "General\\a.pdf", file, false));
    // The temporary stream lives until the end of the full expression, long enough for the
    // iterators to read the whole file.
    const auto stub = read_sidecar_metadata(std::string(
        std::istreambuf_iterator<char>(std::ifstream(at("General\\a.pdf")).rdbuf()), {}));
    ASSERT_TRUE(stub);
    // An unknown size must survive the round trip as absent, not turn into 0.
    EXPECT_EQ(stub->size, std::nullopt);
    write("General\\b.pdf", "user content");
    // Without the force flag an existing file counts as success and is left alone, so the content
    // is still not a stub afterwards.
    ASSERT_TRUE(create_placeholder_or_stub(ctx, "General\\b.pdf", file, false));
    EXPECT_FALSE(is_stub_file(at("General\\b.pdf")));

    files->failing.insert("c.pdf");
    auto failed = create_placeholder_or_stub(ctx, "General\\c.pdf", file, false);
    ASSERT_FALSE(failed);
    // Searching from position 0 makes this a prefix test; the rest of the message is left open.
    EXPECT_EQ(failed.error().rfind("Failed to create sidecar: IO error: ", 0), 0u)
        << failed.error();
}

TEST_F(TreeWriterTest, ForcedReplacementNeverDeletesUnsyncedWork) {
    use_backend(fake);
    const auto file = remote_file("f1", "a.pdf", 5);
    write("General\\a.pdf", "local edits");
    // The row names the right file, but its "modified" status means the local edits exist nowhere
    // else, so even a forced replacement must be refused.
    ASSERT_TRUE(db->upsert_sync_state(file_row("f1", "General\\a.pdf", "modified")));
    auto refused = create_placeholder_or_stub(ctx, "General\\a.pdf", file, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("Failed to create placeholder: ", 0), 0u);
    EXPECT_EQ(std::string(
                  std::istreambuf_iterator<char>(std::ifstream(at("General\\a.pdf")).rdbuf()), {}),
              "local edits");

    // A synced row: the old entry goes and a fresh placeholder takes its place.
    ASSERT_TRUE(db->update_sync_status("f1", "synced"));
    ASSERT_TRUE(create_placeholder_or_stub(ctx, "General\\a.pdf", file, true));
    auto state = fake->query_placeholder_state(at("General\\a.pdf"));
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->is_placeholder);
    // The size comes from the remote file, 5, and not from the 11 bytes of "local edits" that
    // stood there before.
    EXPECT_EQ(state->logical_size, 5);
    EXPECT_TRUE(suppression->was_suppressed("General\\a.pdf"));

    // Untracked content without a row is not replaced either.
    write("General\\b.pdf", "mine");
    EXPECT_FALSE(
        create_placeholder_or_stub(ctx, "General\\b.pdf", remote_file("f2", "b.pdf"), true));
}

TEST_F(TreeWriterTest, FailedSyncRootStartIsRememberedForACooldown) {
    use_backend(fake);
    fake->fail_connect = true;
    // A backend that cannot connect must not fail the build: each of the twenty calls succeeds by
    // writing a stub.
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(create_placeholder_or_stub(ctx, "General\\f" + std::to_string(i) + ".pdf",
                                               remote_file("f" + std::to_string(i), "f.pdf"),
                                               false));
    // One start sequence (5 attempts, then the recovery's 5) for twenty files, all stubs.
    EXPECT_EQ(fake->calls_starting("connect").size(), 10u);
    EXPECT_TRUE(is_stub_file(at("General\\f19.pdf")));

    // The cool-down is measured on the fixture's clock, so this jump ends it at once. Clearing
    // fail_connect then lets the new start succeed.
    clock->advance(std::chrono::seconds(61));
    fake->fail_connect = false;
    ASSERT_TRUE(
        create_placeholder_or_stub(ctx, "General\\g.pdf", remote_file("g", "g.pdf"), false));
    EXPECT_TRUE(fake->query_placeholder_state(at("General\\g.pdf"))->is_placeholder);
}

TEST_F(TreeWriterTest, DeletedFolderAndFolderFailure) {
    PathMaps maps;
    RemoteFolder folder;
    folder.id = "d1";
    folder.name = "Gone";
    folder.is_deleted = true;
    auto deleted = create_local_folder(ctx, folder, maps, cache);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(), "Folder is deleted");

    folder.is_deleted = false;
    folder.id = "d2";
    folder.name = "Blocked";
    // Matches the folder's own path, so its directory creation is refused while General stays
    // usable.
    files->failing.insert("Blocked");
    auto failed = create_local_folder(ctx, folder, maps, cache);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind("Failed to create directory ", 0), 0u);
    // Children still find the recorded path.
    EXPECT_EQ(cache.created_folders.at("d2"), "General\\Blocked");
}

}  // namespace
}  // namespace quorvy::sync_test
