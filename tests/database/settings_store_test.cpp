/*
 * Drives the key-value settings, pins, file locks and the account wipe through `db`, and uses
 * plain SQL on `raw` to inspect the resulting rows. `raw` also sets up what these store calls are
 * not used for here: a NULL value, a dropped table, a back-dated pin, a trigger that refuses
 * deletes. The readers differ in how they treat trouble: some return a result that carries the
 * error, others turn a failed read into a default. The last two tests share one set of account
 * rows and check that the wipe takes effect as a whole or not at all.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db_test_support.h"

namespace quorvy::test {
namespace {

using ::testing::UnorderedElementsAre;

using SettingsStore = DbTest;

TEST_F(SettingsStore, MissingEmptyAndReplacedValues) {
    EXPECT_EQ(db->get_setting("never_set").value(), std::nullopt);

    ASSERT_TRUE(db->set_setting("print_folder_path", ""));
    // An empty string counts as a stored value, distinct from the nullopt of a key without a row.
    EXPECT_EQ(db->get_setting("print_folder_path").value(), "");

    ASSERT_TRUE(db->set_setting("user_info", "first"));
    ASSERT_TRUE(db->set_setting("user_info", "second"));
    // The query returns the whole matching column, so a second row for the key would show up as an
    // extra element.
    EXPECT_EQ(raw.column("SELECT value FROM settings WHERE key = 'user_info'"),
              std::vector<std::string>{"second"});

    ASSERT_TRUE(db->delete_setting("user_info"));
    EXPECT_EQ(db->get_setting("user_info").value(), std::nullopt);
    EXPECT_TRUE(db->delete_setting("user_info"));  // deleting a missing key is no error
}

TEST_F(SettingsStore, FlagIsTrueOnlyForExactOneOrTrue) {
    const std::pair<const char*, bool> cases[] = {
        {"1", true},     {"true", true},  {"0", false},   {"false", false},
        {"True", false}, {"TRUE", false}, {"yes", false}, {" true", false},
    };
    for (const auto& [stored, expected] : cases) {
        // Each pass overwrites the same key. The " true" case shows that the text is not trimmed,
        // "True" that its case is not folded.
        ASSERT_TRUE(db->set_setting("print_enabled", stored));
        EXPECT_EQ(db->get_setting_flag("print_enabled"), expected) << stored;
    }
    EXPECT_FALSE(db->get_setting_flag("print_delete_after_upload"));  // no row
}

TEST_F(SettingsStore, SettingOrFallsBackOnlyWithoutRow) {
    EXPECT_EQ(db->get_setting_or("scanner_color_mode", "color"), "color");
    ASSERT_TRUE(db->save_setting("scanner_color_mode", ""));
    // The row exists, so its empty value wins over the fallback.
    EXPECT_EQ(db->get_setting_or("scanner_color_mode", "color"), "");
    ASSERT_TRUE(db->save_setting("scanner_color_mode", "gray"));
    EXPECT_EQ(db->load_setting("scanner_color_mode").value(), "gray");
}

TEST_F(SettingsStore, NullValueIsAReadFailure) {
    raw.exec("INSERT INTO settings (key, value) VALUES ('scanner_dpi', NULL)");
    auto value = db->get_setting("scanner_dpi");
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().kind(), DbError::Kind::Sqlite);
    // The same failed read that get_setting reports is folded into the fallback here.
    EXPECT_EQ(db->get_setting_or("scanner_dpi", "300"), "300");
}

// With the table gone every read fails: the wrappers report the text, the lenient readers the
// fallback.
TEST_F(SettingsStore, FailuresReadAsTextOrAsUnset) {
    raw.exec(
        "INSERT INTO settings (key, value) VALUES ('print_enabled', 'true');"
        "DROP TABLE settings");
    EXPECT_EQ(db->load_setting("print_enabled").error(),
              sqlite_text("no such table: settings", path));
    EXPECT_EQ(db->save_setting("print_enabled", "1").error(),
              sqlite_text("no such table: settings", path));
    EXPECT_FALSE(db->get_setting_flag("print_enabled"));
    EXPECT_EQ(db->get_setting_or("scanner_paper_size", "letter"), "letter");
}

TEST_F(SettingsStore, PinsKeepFirstPinTimeAndUnpinIsIdempotent) {
    EXPECT_TRUE(db->list_pinned_ids().value().empty());
    ASSERT_TRUE(db->pin_file_row("f1"));
    // Two pins made moments apart could carry the same time. Moving the first to 2020 makes any
    // rewrite of pinned_at by the second pin visible.
    raw.exec("UPDATE pinned_files SET pinned_at = '2020-01-01 00:00:00' WHERE file_id = 'f1'");
    ASSERT_TRUE(db->pin_file_row("f1"));
    ASSERT_TRUE(db->pin_file_row("f2"));
    EXPECT_EQ(raw.column("SELECT pinned_at FROM pinned_files WHERE file_id = 'f1'"),
              std::vector<std::string>{"2020-01-01 00:00:00"});
    EXPECT_THAT(db->list_pinned_ids().value(), UnorderedElementsAre("f1", "f2"));

    ASSERT_TRUE(db->unpin_file_row("f1"));
    EXPECT_FALSE(db->is_pinned("f1").value());
    EXPECT_TRUE(db->is_pinned("f2").value());
    EXPECT_TRUE(db->unpin_file_row("f1"));
}

TEST_F(SettingsStore, DeleteFileLockRemovesOnlyThatRow) {
    raw.exec("INSERT INTO file_locks (file_id) VALUES ('a'), ('b')");
    ASSERT_TRUE(db->delete_file_lock("a"));
    ASSERT_TRUE(db->delete_file_lock("missing"));
    EXPECT_EQ(raw.column("SELECT file_id FROM file_locks"), std::vector<std::string>{"b"});
}

// Leaves one row each in sync_state, file_locks and pinned_files and two in change_queue, plus
// three settings; the rollback test relies on these counts. A failed ASSERT ends this helper but
// not the calling test.
void fill_account_data(Database& db, const RawDb& raw) {
    SyncState st;
    st.id = "f1";
    st.type = "file";
    st.account_id = "acc";
    st.name = "a.pdf";
    ASSERT_TRUE(db.upsert_sync_state(st));
    ASSERT_TRUE(db.enqueue_change("upload", "file", std::nullopt, "Contacts\\a.pdf", std::nullopt));
    ASSERT_TRUE(db.enqueue_change("delete", "file", "f9", std::nullopt, std::nullopt));
    raw.exec("INSERT INTO file_locks (file_id) VALUES ('f1')");
    ASSERT_TRUE(db.pin_file_row("f1"));
    ASSERT_TRUE(db.set_setting("user_info", "{}"));
    ASSERT_TRUE(db.set_setting("last_synced_at", "2026-03-05T10:20:30.123Z"));
    ASSERT_TRUE(db.set_setting("scanner_dpi", "300"));
}

TEST_F(SettingsStore, WipeEmptiesAccountDataKeepsSettingsAndIdSequence) {
    EXPECT_TRUE(db->clear_all_sync_data());  // empty database
    fill_account_data(*db, raw);
    // Read before the wipe because the test never sets this key itself; whatever value it has must
    // come through unchanged.
    const auto drive = db->get_setting("drive_folder_path").value();

    ASSERT_TRUE(db->clear_all_sync_data());
    for (const char* table : {"sync_state", "change_queue", "file_locks", "pinned_files"}) {
        EXPECT_EQ(raw.count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    }
    EXPECT_EQ(db->get_setting("user_info").value(), std::nullopt);
    EXPECT_EQ(db->get_setting("last_synced_at").value(), std::nullopt);
    EXPECT_EQ(db->get_setting("drive_folder_path").value(), drive);
    EXPECT_EQ(db->get_setting("scanner_dpi").value(), "300");
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM _migrations"), 4);

    // The helper's two changes took ids 1 and 2. An id of 3 shows that emptying the queue did not
    // restart the numbering, which would have given 1.
    EXPECT_EQ(
        db->enqueue_change("upload", "file", std::nullopt, std::nullopt, std::nullopt).value(), 3);
}

TEST_F(SettingsStore, WipeFailureInFourthDeleteRollsEverythingBack) {
    fill_account_data(*db, raw);
    // The trigger fires per deleted row, so it needs the pin made by the helper. RAISE(ABORT)
    // undoes just the failing statement and leaves the transaction open, so deletes made before it
    // come back only if the wipe itself rolls back.
    raw.exec(
        "CREATE TRIGGER keep_pins BEFORE DELETE ON pinned_files BEGIN "
        "SELECT RAISE(ABORT, 'pins are stuck'); END");

    auto wiped = db->clear_all_sync_data();
    ASSERT_FALSE(wiped);
    EXPECT_EQ(wiped.error().to_string(), sqlite_text("pins are stuck", path));
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM sync_state"), 1);
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM change_queue"), 2);
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM file_locks"), 1);
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM pinned_files"), 1);
    EXPECT_EQ(db->get_setting("user_info").value(), "{}");

    // The connection left the transaction: the next write commits on its own.
    ASSERT_TRUE(db->set_setting("auto_start", "false"));
    EXPECT_EQ(raw.text("SELECT value FROM settings WHERE key = 'auto_start'"), "false");
}

}  // namespace
}  // namespace quorvy::test
