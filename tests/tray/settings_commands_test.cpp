/*
 * Checks how settings are read from the key/value rows of the settings table, changed through
 * update_setting and used to open the drive folder. The tests arrange rows directly in the
 * database, call the command functions, then compare the returned record or error with the row,
 * the captured log and what the fakes recorded. Reading is lenient: text that does not parse
 * becomes a fallback value, while a database error is returned as an error. An auto_start change
 * is stored before the autostart entry is touched, so a failure at the entry leaves the new row in
 * place.
 */
#include "commands/settings_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "database/db_test_support.h"
#include "desktop_support/fake_desktop.h"
#include "keyring/log_capture.h"
#include "platform/default_folders.h"
#include "tray/shell_test_support.h"

namespace quorvy::commands {
namespace {

namespace fs = std::filesystem;
using quorvy::testing::FakeAutostart;
using quorvy::testing::FakeOpener;
using quorvy::testing::RecordingSyncControl;

class SettingsTest : public quorvy::test::DbTest {
  protected:
    // Writes the row directly, without update_setting and its checks, so a test can plant text
    // that the command would treat differently or refuse. A failed ASSERT here leaves only this
    // helper; the calling test carries on.
    void store(const std::string& key, const std::string& value) {
        ASSERT_TRUE(db->set_setting(key, value));
    }
    void remove(const std::string& key) { ASSERT_TRUE(db->delete_setting(key)); }
    // A failed read is recorded as a test failure and answered with a default-constructed record,
    // so callers can go on comparing fields without dereferencing an error.
    AppSettings settings() {
        auto read = get_settings(*db);
        EXPECT_TRUE(read) << read.error();
        return read ? *read : AppSettings{};
    }
    // Passes the fixture's own fakes, so side effects of a change can be read afterwards from
    // sync.intervals and autostart.calls.
    Result<void, std::string> update(const std::string& key, const std::string& value) {
        return update_setting(*db, sync, autostart, key, value);
    }
    // Every later statement on the settings table fails with SQLite's own text.
    void break_settings_table() { raw.exec("DROP TABLE settings"); }

    RecordingSyncControl sync;
    FakeAutostart autostart;
    FakeOpener opener;
};

// The two folder rows and print_enabled are stored first to give them known values; the rest comes
// from the seeded database. The text is compared whole, so key order counts, and numbers and flags
// must appear without quotes although the table holds text.
TEST_F(SettingsTest, SeededDatabaseReadsAsJsonInDeclaredOrderAndTypes) {
    store("drive_folder_path", "/data/drive");
    store("print_folder_path", "/data/print");
    store("print_enabled", "true");
    EXPECT_EQ(to_json(settings()).dump(),
              R"({"drive_folder_path":"/data/drive","sync_interval_seconds":30,)"
              R"("max_cache_size_mb":5000,"auto_start":true,"conflict_resolution":"ask",)"
              R"("download_on_open":true,"print_folder_path":"/data/print",)"
              R"("print_enabled":true,"print_delete_after_upload":false})");
}

TEST_F(SettingsTest, MissingRowsGiveTheRecordDefaultsNotTheSeededValues) {
    // Removing the rows separates two sets of values that are easy to mix up: the seeded interval
    // is 30, while the record's own default, used when the row is missing, is 5.
    for (auto key : kAppSettingsKeys) remove(std::string(key));
    const AppSettings read = settings();
    EXPECT_EQ(read, default_settings());
    EXPECT_EQ(read.sync_interval_seconds, 5u);
    EXPECT_EQ(read.drive_folder_path, platform::default_drive_folder());
    EXPECT_EQ(read.print_folder_path, platform::default_print_folder());
    EXPECT_TRUE(read.auto_start);
    EXPECT_TRUE(read.download_on_open);
    EXPECT_FALSE(read.print_enabled);
}

// Parsing takes the whole text or nothing. Leading zeros stay decimal (007 is 7), blanks are not
// trimmed, and 4294967296, one above the 32-bit maximum, is rejected and not wrapped round to 0.
TEST_F(SettingsTest, NumbersReadAsUnsigned32BitWithOptionalPlus) {
    // none: unreadable, so each number keeps its own default (5 and 5000).
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
        {"0", 0},
        {"15", 15},
        {"+15", 15},
        {"007", 7},
        {"4294967295", 4294967295u},
        {"-5", std::nullopt},
        {"15s", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"4294967296", std::nullopt},
        {"99999999999", std::nullopt},
        {"abc", std::nullopt},
        {" 15", std::nullopt},
        {"++1", std::nullopt},
    };
    for (const auto& [text, value] : cases) {
        SCOPED_TRACE("stored: [" + text + "]");
        // The same text goes into both rows, so one unreadable value such as "15s" must give 5 for
        // the interval and 5000 for the cache size, which shows that the fallback belongs to the
        // field.
        store("sync_interval_seconds", text);
        store("max_cache_size_mb", text);
        const AppSettings read = settings();
        EXPECT_EQ(read.sync_interval_seconds, value.value_or(5));
        EXPECT_EQ(read.max_cache_size_mb, value.value_or(5000));
    }
}

// Unlike numbers, a flag with unknown text does not return to its default: auto_start defaults to
// true, yet "TRUE" or "1" reads as false. An unknown conflict mode reads as Ask. Case and trailing
// blanks matter for both.
TEST_F(SettingsTest, FlagsAndConflictModeNeedTheExactText) {
    struct Case {
        std::string text;
        bool flag;
        ConflictResolutionMode mode;
    };
    const Case cases[] = {
        {"true", true, ConflictResolutionMode::Ask},
        {"TRUE", false, ConflictResolutionMode::Ask},
        {"1", false, ConflictResolutionMode::Ask},
        {"keep_local", false, ConflictResolutionMode::KeepLocal},
        {"Keep_Local", false, ConflictResolutionMode::Ask},
        {"keep_remote", false, ConflictResolutionMode::KeepRemote},
        {"keep_both", false, ConflictResolutionMode::KeepBoth},
        {"keep_both ", false, ConflictResolutionMode::Ask},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("stored: [" + c.text + "]");
        for (const char* key : {"auto_start", "download_on_open", "print_enabled",
                                "print_delete_after_upload", "conflict_resolution"}) {
            // One text is written under flag and mode keys alike, so "true" also tests the mode's
            // fallback and "keep_local" also tests that a flag reads as false.
            store(key, c.text);
        }
        const AppSettings read = settings();
        EXPECT_EQ(read.auto_start, c.flag);
        EXPECT_EQ(read.download_on_open, c.flag);
        EXPECT_EQ(read.print_enabled, c.flag);
        EXPECT_EQ(read.print_delete_after_upload, c.flag);
        EXPECT_EQ(read.conflict_resolution, c.mode);
        // Ties the JSON text to the mode that was read, so a row holding "Keep_Local" is sent out
        // as the text for Ask and not as the raw row.
        EXPECT_EQ(to_json(read)["conflict_resolution"], conflict_resolution_text(c.mode));
    }
}

TEST_F(SettingsTest, ADatabaseFailureIsReportedWithoutAPartialRecord) {
    break_settings_table();
    auto read = get_settings(*db);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), quorvy::test::sqlite_text("no such table: settings", path));
    // The functions built on the settings read must pass the database error through unchanged.
    // None of them may fall back on a default folder here, which would hide the failure and open
    // the wrong place.
    EXPECT_EQ(get_drive_folder(*db).error(), read.error());
    EXPECT_EQ(is_drive_configured(*db).error(), read.error());
    EXPECT_EQ(open_drive_folder(*db, opener).error(), read.error());
    EXPECT_TRUE(opener.directories.empty());
    EXPECT_EQ(update("auto_start", "true").error(), read.error());
    EXPECT_TRUE(autostart.calls.empty()) << "nothing after a failed store";
}

TEST_F(SettingsTest, OnlyTheNineKeysAreAcceptedAndEveryCallIsLogged) {
    // This key shares the settings table but is not one of the accepted keys. Giving it a value
    // first lets the test prove that a refused update leaves an existing row alone.
    store("last_synced_at", "2026-01-01T00:00:00.000Z");
    quorvy::testing::LogCapture logs;
    for (const char* key : {"last_synced_at", "user_info", "Drive_folder_path", "auto_start "}) {
        EXPECT_EQ(update(key, "x").error(), fmt::format("Invalid setting key: {}", key));
        // The line is expected although the update was refused, so logging must not depend on the
        // key being accepted.
        EXPECT_TRUE(
            logs.contains(spdlog::level::info, fmt::format("Updating setting: {} = x", key)));
    }
    EXPECT_EQ(raw.text("SELECT value FROM settings WHERE key = 'last_synced_at'"),
              "2026-01-01T00:00:00.000Z");
    EXPECT_EQ(raw.count("SELECT count(*) FROM settings WHERE key IN "
                        "('user_info', 'Drive_folder_path', 'auto_start ')"),
              0);

    // Keys without a side effect are stored and nothing else happens.
    for (auto key :
         {"drive_folder_path", "max_cache_size_mb", "conflict_resolution", "download_on_open",
          "print_folder_path", "print_enabled", "print_delete_after_upload"}) {
        // The value is not checked against the key's type: "v" is stored even for
        // max_cache_size_mb. It is the reading side that later turns such text into a fallback.
        ASSERT_TRUE(update(key, "v")) << key;
        EXPECT_EQ(db->get_setting(key).value(), "v");
    }
    EXPECT_TRUE(sync.intervals.empty());
    EXPECT_TRUE(autostart.calls.empty());
}

// The page is outside input: neither a huge key nor a huge value may reach the table or the log
// whole.
TEST_F(SettingsTest, KeysAndValuesAreBoundedBeforeTheyAreStoredOrLogged) {
    // This is 10 MiB, or 10485760 bytes, far over both limits. As a key it must come back in the
    // error cut to 64 characters and an ellipsis; as a value, only its size is quoted.
    const std::string huge(10 * 1024 * 1024, 'k');
    // Exactly at the limit of 4096 bytes, so this value must be stored, while the same text with
    // one more byte must be refused with 4097 in the message.
    const std::string longest(kMaxSettingValueBytes, 'p');
    struct Case {
        const char* name;
        std::string key;
        std::string value;
        std::string error;  // "" when stored
    };
    const Case cases[] = {
        {"huge key", huge, "x", "Invalid setting key: " + std::string(64, 'k') + "…"},
        {"huge value", "drive_folder_path", huge,
         fmt::format("Setting value too long: {} bytes, at most 4096", huge.size())},
        {"one byte too many", "print_folder_path", longest + "p",
         "Setting value too long: 4097 bytes, at most 4096"},
        {"longest value", "print_folder_path", longest, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = raw.text("SELECT value FROM settings WHERE key = 'drive_folder_path'");
        // A fresh capture for each case, started after the query above, is what allows the check
        // for exactly one log line.
        quorvy::testing::LogCapture logs;
        auto updated = update(c.key, c.value);
        if (c.error.empty()) {
            ASSERT_TRUE(updated) << updated.error();
            EXPECT_EQ(db->get_setting(c.key).value(), c.value);
        } else {
            ASSERT_FALSE(updated);
            EXPECT_EQ(updated.error(), c.error);
            EXPECT_EQ(raw.text("SELECT value FROM settings WHERE key = 'drive_folder_path'"),
                      before);
        }
        ASSERT_EQ(logs.lines().size(), 1u);
        EXPECT_EQ(logs.lines()[0].text.rfind("Updating setting: ", 0), 0u);
        // The margin of 200 leaves room for the prefix and a shortened key around the value: with
        // a limit of 4096 the line must stay below 4296 bytes.
        EXPECT_LT(logs.lines()[0].text.size(), kMaxSettingValueBytes + 200);
    }
    EXPECT_TRUE(sync.intervals.empty());
}

// Two parsers with different widths see the same text. 4294967296 fits 64 bits, so it reaches the
// sync control, but it overflows the 32-bit field and reads back as 5. 18446744073709551616 is 2
// to the power 64 and overflows both, so it is stored without being applied.
TEST_F(SettingsTest, AnIntervalIsStoredAlwaysAndAppliedOnlyWhenItReadsAs64BitNumber) {
    struct Case {
        std::string value;
        std::optional<std::uint64_t> applied;
        std::uint32_t read_back;
    };
    const Case cases[] = {
        {"0", 0, 0},  // the scheduler raises 0 to 1; reading does not
        {"+15", 15, 15},
        {"abc", std::nullopt, 5},
        {"-5", std::nullopt, 5},
        {"15s", std::nullopt, 5},
        {"4294967296", 4294967296ull, 5},
        {"18446744073709551616", std::nullopt, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("value: [" + c.value + "]");
        // The fake keeps what it was given across calls; without clearing, the comparison below
        // would also see the intervals of earlier cases.
        sync.intervals.clear();
        ASSERT_TRUE(update("sync_interval_seconds", c.value));
        EXPECT_EQ(db->get_setting("sync_interval_seconds").value(), c.value);
        // An empty optional becomes an empty list and a value becomes a list of one, so a single
        // comparison covers both "not applied" and "applied exactly once".
        EXPECT_EQ(sync.intervals, c.applied ? std::vector<std::uint64_t>{*c.applied}
                                            : std::vector<std::uint64_t>{});
        EXPECT_EQ(settings().sync_interval_seconds, c.read_back);
    }
}

TEST_F(SettingsTest, AutoStartTrueEnablesTheEntryAnythingElseDisablesIt) {
    quorvy::testing::LogCapture logs;
    ASSERT_TRUE(update("auto_start", "true"));
    EXPECT_TRUE(autostart.enabled);
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Autostart enabled"));
    EXPECT_TRUE(settings().auto_start);

    for (const char* value : {"TRUE", "1", "false"}) {
        // Switched back on before each value, otherwise the second and third values would pass
        // merely because the first had already disabled the entry.
        autostart.enabled = true;
        ASSERT_TRUE(update("auto_start", value));
        EXPECT_FALSE(autostart.enabled) << value;
        EXPECT_FALSE(settings().auto_start) << value;
    }
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Autostart disabled"));
    EXPECT_EQ(autostart.calls,
              (std::vector<std::string>{"enable", "disable", "disable", "disable"}));
}

// The row is written first and not rolled back, so after this error the stored setting says
// "false" while the entry was never changed. Callers must not take an error to mean that nothing
// was stored.
TEST_F(SettingsTest, ALogOnEntryFailureIsReturnedUnchangedAndTheRowStaysStored) {
    autostart.fail = "Permission denied: autostart folder";
    EXPECT_EQ(update("auto_start", "false").error(), "Permission denied: autostart folder");
    EXPECT_EQ(db->get_setting("auto_start").value(), "false");
}

// Being configured depends on the row's existence, not on its content: an empty path counts as
// configured and is returned as it is, without falling back on the default.
TEST_F(SettingsTest, DriveFolderIsTheRowWhenPresentEvenEmptyElseTheDefault) {
    store("drive_folder_path", "");
    EXPECT_EQ(get_drive_folder(*db).value(), "");
    EXPECT_TRUE(is_drive_configured(*db).value());

    remove("drive_folder_path");
    EXPECT_EQ(get_drive_folder(*db).value(), platform::default_drive_folder());
    EXPECT_FALSE(is_drive_configured(*db).value());
}

TEST_F(SettingsTest, OpenDriveFolderRecreatesAMissingFolderAndOpensOnlyDirectories) {
    // The parent "deep" does not exist either, so opening has to create the whole chain of folders
    // and not just the last one.
    const fs::path drive = dir.path() / "deep" / "Quorvy Drive";
    store("drive_folder_path", drive.string());
    ASSERT_TRUE(open_drive_folder(*db, opener));
    EXPECT_TRUE(fs::is_directory(drive));
    EXPECT_EQ(opener.directories, std::vector<std::string>{drive.string()});

    opener.fail = "no file manager";
    EXPECT_EQ(open_drive_folder(*db, opener).error(), "Failed to open folder: no file manager");

    // A stored path that names a file (a program, a document) is never handed on.
    opener.directories.clear();
    const fs::path file = dir.path() / "run-me.sh";
    std::ofstream(file) << "#!/bin/sh\n";
    store("drive_folder_path", file.string());
    EXPECT_EQ(open_drive_folder(*db, opener).error(),
              "Failed to open folder: Not a directory: " + file.string());
    EXPECT_TRUE(opener.directories.empty());
}

// With HOME unset nothing replaces the tilde, and "~" becomes an ordinary folder name in a
// relative path. The working folder is therefore moved into the fixture's folder first; otherwise
// the test would create a "~" folder wherever it was started.
TEST_F(SettingsTest, WithoutAProfileFolderTheLiteralTildePathIsUsedVerbatim) {
    quorvy::testing::EnvGuard home("HOME", std::nullopt);
    quorvy::testing::CurrentDirGuard cwd(dir.path());
    remove("drive_folder_path");
    EXPECT_EQ(get_drive_folder(*db).value(), "~/Quorvy Drive");
    EXPECT_EQ(default_settings().print_folder_path, "~/Print to Quorvy");

    ASSERT_TRUE(open_drive_folder(*db, opener));
    EXPECT_TRUE(fs::is_directory(dir.path() / "~" / "Quorvy Drive"));
    EXPECT_EQ(opener.directories, std::vector<std::string>{"~/Quorvy Drive"});
}

}  // namespace
}  // namespace quorvy::commands
