// Placeholders and the replacement of legacy stubs, on the mounted drive.
#include "drive/drive_fixture.h"

namespace quorvy::drive_test {
namespace {

// The adjacent raw strings join into one line of JSON without line breaks. The text is far longer
// than the size of 12 it states, so the size on disk tells a stub left in place from a placeholder
// of 12 bytes.
const char* kStub =
    R"({"id":"file-1","name":"a.pdf","size":12,"mime_type":null,"visibility":null,)"
    R"("remote_updated_at":"2026-01-01T00:00:00Z","contact_id":null,"company_id":null,)"
    R"("folder_id":null,"version":1})";

// The stream is a temporary, destroyed at the end of its statement, so the text is flushed and the
// file closed before a test hands the path to the filter.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Builds the database row the migration reads. An empty `size` stands for a row whose size is
// unknown, which is a different case from a size of 0.
SyncState file_row(const std::string& id, const std::string& rel, std::optional<std::int64_t> size,
                   bool downloaded = false) {
    SyncState row;
    row.id = id;
    row.type = "file";
    // For "General\\a.pdf" the last backslash is at 7, so the name starts at 8: "a.pdf". Without a
    // backslash, npos + 1 wraps to 0 and the whole path is the name.
    row.name = rel.substr(rel.rfind('\\') + 1);
    row.local_path = rel;
    row.size = size;
    row.is_downloaded = downloaded;
    return row;
}

TEST_F(MountedDrive, EnsurePlaceholderReplacesStubsAndLeavesRealContent) {
    write(native("General\\stub.pdf"), kStub);
    write(native("General\\real.txt"), "my own words");
    // Blanks after the opening brace keep this valid JSON with the same fields, but make it over
    // 9000 bytes long. It must then count as the user's content, so matching fields alone don't
    // make a stub.
    write(native("General\\long.json"), std::string(kStub).insert(1, std::string(9000, ' ')));
    // The array form of a stub is recognised too.
    write(native("General\\array.pdf"),
          R"(["file-2","b.pdf",5,null,null,"2026-01-01T00:00:00Z",null,null,null,1])");

    EXPECT_EQ(filter_->ensure_placeholder(drive_, "General\\stub.pdf", 12, "file-1"), true);
    auto state = filter_->backend().query_placeholder_state(native("General\\stub.pdf"));
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->is_placeholder);
    EXPECT_TRUE(state->in_sync);
    EXPECT_EQ(state->identity, "file-1");
    EXPECT_EQ(fs::file_size(native("General\\stub.pdf")), 12u);
    // The placeholder's time is the current whole second.
    const auto age =
        fs::file_time_type::clock::now() - fs::last_write_time(native("General\\stub.pdf"));
    EXPECT_LT(age, std::chrono::seconds(5));

    EXPECT_EQ(filter_->ensure_placeholder(drive_, "General\\array.pdf", 5, "file-2"), true);
    EXPECT_TRUE(
        filter_->backend().query_placeholder_state(native("General\\array.pdf"))->is_placeholder);

    // True here doesn't mean that a placeholder was made: both files stay ordinary ones. The size
    // asked for, 3, differs from both real sizes, so a replaced or resized file would show in the
    // comparison with `before`.
    for (const auto* rel : {"General\\real.txt", "General\\long.json"}) {
        const auto before = fs::file_size(native(rel));
        EXPECT_EQ(filter_->ensure_placeholder(drive_, rel, 3, "file-x"), true) << rel;
        EXPECT_FALSE(filter_->backend().query_placeholder_state(native(rel))->is_placeholder)
            << rel;
        EXPECT_EQ(fs::file_size(native(rel)), before) << rel;
    }
    // A folder at the path is left alone; a negative size never starts anything.
    fs::create_directories(native("General\\folder"));
    EXPECT_EQ(filter_->ensure_placeholder(drive_, "General\\folder", 3, "file-y"), true);
    EXPECT_EQ(filter_->ensure_placeholder(drive_, "General\\neg.pdf", -1, "file-z"), false);
    EXPECT_FALSE(fs::exists(native("General\\neg.pdf")));
    // A new placeholder in a new folder; creating it again keeps the first.
    EXPECT_EQ(filter_->ensure_placeholder(drive_, "New\\Sub\\n.pdf", 7, "file-n"), true);
    // The second call succeeds although its size and identity differ, so success doesn't tell a
    // caller that its own values were stored.
    EXPECT_TRUE(filter_->create_placeholder(native("New\\Sub"), "n.pdf", 9, "other"));
    EXPECT_EQ(filter_->backend().query_placeholder_state(native("New\\Sub\\n.pdf"))->identity,
              "file-n");
}

// Files and rows must both be in place before the single migration call. The four rows cover a
// stub with a size, a stub without one, a downloaded file and a row with no file on disk.
TEST_F(MountedDrive, MigrationTurnsStubsOfRowsWithASizeIntoPlaceholders) {
    write(native("General\\a.pdf"), kStub);
    write(native("General\\nosize.pdf"), kStub);
    write(native("General\\done.pdf"), "downloaded content");
    ASSERT_TRUE(db_->upsert_sync_state(file_row("file-a", "General\\a.pdf", 12)));
    ASSERT_TRUE(db_->upsert_sync_state(file_row("file-b", "General\\nosize.pdf", std::nullopt)));
    // The size, 18, is the exact length of "downloaded content", so the row agrees with the file
    // and is marked as downloaded; its content must survive.
    ASSERT_TRUE(db_->upsert_sync_state(file_row("file-c", "General\\done.pdf", 18, true)));
    // Nothing was written at this path, so the migration has to create the placeholder rather than
    // replace a stub.
    ASSERT_TRUE(db_->upsert_sync_state(file_row("file-d", "General\\missing.pdf", 4)));

    filter_->migrate_legacy_stubs(drive_, *db_);

    EXPECT_TRUE(
        filter_->backend().query_placeholder_state(native("General\\a.pdf"))->is_placeholder);
    EXPECT_TRUE(
        filter_->backend().query_placeholder_state(native("General\\missing.pdf"))->is_placeholder);
    // Without a size the stub stays: a placeholder of a guessed size could never be opened.
    EXPECT_FALSE(
        filter_->backend().query_placeholder_state(native("General\\nosize.pdf"))->is_placeholder);
    std::ifstream stub(native("General\\nosize.pdf"));
    // Comparing the whole text shows that the stub was not rewritten, which the placeholder state
    // alone would not reveal.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stub), {}), kStub);
    EXPECT_FALSE(
        filter_->backend().query_placeholder_state(native("General\\done.pdf"))->is_placeholder);
}

TEST_F(MountedDrive, ConvertedFoldersKeepTheirIdentity) {
    fs::create_directories(native("Contacts"));
    filter_->convert_folder_to_placeholder(drive_, "Contacts", "container_Contacts");
    // Converting a folder that is already a placeholder must leave the first identity in place, so
    // the call can be repeated.
    filter_->convert_folder_to_placeholder(drive_, "Contacts", "something else");
    auto state = filter_->backend().query_placeholder_state(native("Contacts"));
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->is_placeholder);
    EXPECT_TRUE(state->is_directory);
    EXPECT_EQ(state->identity, "container_Contacts");
    // A missing folder is not created.
    filter_->convert_folder_to_placeholder(drive_, "Companies", "container_Companies");
    EXPECT_FALSE(fs::exists(native("Companies")));
}

}  // namespace
}  // namespace quorvy::drive_test
