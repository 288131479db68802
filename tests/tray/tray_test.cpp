/*
 * Checks the tray's menu, icon, creation and event handling against a fake desktop that records
 * window calls, page events, opened folders and exit codes. A menu choice or icon click enters
 * through a handler, and the tests read from those records which part of the desktop it reached.
 * Choices that concern the page travel as events and need the window, quitting goes to the
 * process, and opening the drive folder needs the application state and its database. Failures
 * inside menu handling show up in the log, so captured lines are part of the expected result.
 */
#include "tray/tray.h"

#include <gtest/gtest.h>

#include <fstream>

#include "database/db_test_support.h"
#include "desktop_support/fake_desktop.h"
#include "keyring/log_capture.h"
#include "tray/shell_test_support.h"
#include "tray/tray_icon.h"

namespace quorvy::tray {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorvy::testing::FakeDesktop;
using quorvy::testing::LogCapture;
using Events = std::vector<std::pair<std::string, json>>;
using Calls = std::vector<std::string>;

// The ids on the left are what on_tray_menu_event receives later, so a changed id must be changed
// in the handler too. Order matters, because whole lists are compared.
TEST(TrayMenu, SignedOutHoldsQuitAloneAndSignedInTheFullMenuInOrder) {
    EXPECT_EQ(build_tray_menu(false), (std::vector<TrayMenuItem>{{"quit", "Quit Quorvy"}}));
    EXPECT_EQ(build_tray_menu(true), (std::vector<TrayMenuItem>{
                                         {"open_drive", "Open Quorvy Drive"},
                                         {"sync_now", "Sync Now"},
                                         {"recent_activity", "Recent Activity"},
                                         {"settings", "Settings"},
                                         TrayMenuItem::separator(),
                                         {"sign_out", "Sign Out"},
                                         {"quit", "Quit Quorvy"},
                                     }));
}

TEST(TrayIcon, TheStoredApplicationIconDecodesTo32By32Rgba) {
    auto icon = decode_tray_icon();
    ASSERT_TRUE(icon) << icon.error();
    EXPECT_EQ(icon->width, 32u);
    EXPECT_EQ(icon->height, 32u);
    // 32 × 32 pixels at 4 bytes each give 4096 bytes. Index 3 below is the alpha byte of the top
    // left pixel.
    EXPECT_EQ(icon->pixels.size(), 4096u);
    EXPECT_EQ(icon->pixels[3], 0) << "the corner of the artwork is transparent";

    const std::uint8_t garbage[] = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
    EXPECT_FALSE(decode_rgba_image(garbage));
    // Empty input has to fail like unreadable input, not give an image of size zero.
    EXPECT_FALSE(decode_rgba_image({}));
}

TEST(TrayCreation, StartsSignedOutWithTheAppIconAndInitialTooltip) {
    FakeDesktop desktop;
    LogCapture logs;
    ASSERT_TRUE(create_tray(desktop, nullptr));
    const auto spec = desktop.tray_.spec();
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->menu, build_tray_menu(false));
    EXPECT_EQ(spec->tooltip, "Quorvy Desktop");
    // The menu must not open on a left click, since that click is used to show the window.
    EXPECT_FALSE(spec->menu_on_left_click);
    ASSERT_TRUE(spec->icon);
    EXPECT_EQ(*spec->icon, decode_tray_icon().value());
    EXPECT_TRUE(logs.contains(spdlog::level::info, "System tray created"));

    // The handlers given at creation are the tray's.
    desktop.tray_.choose("quit");
    // Choosing through the fake tray and not by calling the handler proves that create_tray really
    // connected it. Only the recorded exit code tells, as the fake process does not end the test.
    EXPECT_EQ(desktop.process_.exit_codes, std::vector<int>{0});
    desktop.window_.set_visible(false);
    desktop.tray_.click({TrayIconEventKind::Click, MouseButton::Left, MouseButtonState::Up});
    EXPECT_EQ(desktop.window_.calls(), (Calls{"show", "set_focus"}));
}

TEST(TrayCreation, AFailureIsReturnedAndNotLoggedAsCreated) {
    // On the heap: g++ 12 reports a false maybe-uninitialized for the optional on the stack.
    auto desktop = std::make_unique<FakeDesktop>();
    // The tray's own text must reach the caller unchanged, and the success line must come only
    // after creation has worked.
    desktop->tray_.fail_create = "No system tray available";
    LogCapture logs;
    auto created = create_tray(*desktop, nullptr);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), "No system tray available");
    EXPECT_FALSE(logs.contains(spdlog::level::info, "System tray created"));
}

TEST(TrayMenuUpdate, RebuildsTheWholeMenuOnlyWhenTheTrayExists) {
    FakeDesktop desktop;
    update_tray_menu(desktop, true);
    EXPECT_TRUE(desktop.tray_.menus().empty()) << "no tray yet: nothing happens";

    ASSERT_TRUE(create_tray(desktop, nullptr));
    update_tray_menu(desktop, true);
    update_tray_menu(desktop, false);
    // The first entry is the signed-out menu from creation, followed by one full menu per update.
    // The update made before the tray existed leaves no entry.
    EXPECT_EQ(desktop.tray_.menus(),
              (std::vector<std::vector<TrayMenuItem>>{build_tray_menu(false), build_tray_menu(true),
                                                      build_tray_menu(false)}));

    desktop.tray_.fail_menu = "menu refused";
    LogCapture logs;
    update_tray_menu(desktop, true);
    EXPECT_TRUE(logs.contains(spdlog::level::warn, "Failed to set tray menu: menu refused"));
    // Still one menu from creation and two from updates: the refused one is logged as a warning
    // and the previous menu stays.
    EXPECT_EQ(desktop.tray_.menus().size(), 3u);
}

// Ids are matched exactly, so "Quit" with a capital is unknown and must not end the program. A
// nullptr payload stands for JSON null, meaning an event without data.
TEST(TrayMenuEvents, EachItemDoesItsOneThing) {
    struct Case {
        std::string id;
        std::string log_line;
        Calls window_calls;
        Events events;
        std::vector<int> exits;
    };
    const Case cases[] = {
        {"quit", "Quitting application", {}, {}, {0}},
        {"sync_now", "Manual sync triggered from tray", {}, {{"sync_triggered", nullptr}}, {}},
        {"recent_activity",
         "Opening recent activity",
         {"show", "set_focus"},
         {{"navigate", "/dashboard"}},
         {}},
        {"settings", "Opening settings", {"show", "set_focus"}, {{"navigate", "/settings"}}, {}},
        // The window stays hidden: the page signs out in the background.
        {"sign_out", "Signing out from tray", {}, {{"signout_requested", nullptr}}, {}},
        {"Quit", "Unknown tray menu event: Quit", {}, {}, {}},
        {"", "Unknown tray menu event: ", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("item: [" + c.id + "]");
        // A new desktop for each case keeps the records apart, so an empty list really means that
        // this item did nothing of that kind.
        FakeDesktop desktop;
        desktop.window_.set_visible(false);
        LogCapture logs;
        on_tray_menu_event(desktop, nullptr, c.id);
        EXPECT_EQ(desktop.window_.calls(), c.window_calls);
        EXPECT_EQ(desktop.events_.events(), c.events);
        EXPECT_EQ(desktop.process_.exit_codes, c.exits);
        EXPECT_TRUE(desktop.opener_.directories.empty());
        // The expected level follows from the text: lines beginning with "Unknown" must be
        // warnings, the others plain information.
        const auto level =
            c.log_line.rfind("Unknown", 0) == 0 ? spdlog::level::warn : spdlog::level::info;
        EXPECT_TRUE(logs.contains(level, c.log_line));
    }
}

// Events are expected to go nowhere when the window is missing, even for sync_now and sign_out,
// which do not show it. Quit has to work regardless, or the program could not be ended from the
// tray.
TEST(TrayMenuEvents, WithoutTheWindowOnlyQuitActs) {
    for (const char* id : {"sync_now", "recent_activity", "settings", "sign_out", "quit"}) {
        FakeDesktop desktop;
        desktop.window_exists = false;
        on_tray_menu_event(desktop, nullptr, id);
        EXPECT_TRUE(desktop.events_.events().empty()) << id;
        EXPECT_TRUE(desktop.window_.calls().empty()) << id;
        EXPECT_EQ(desktop.process_.exit_codes.size(), std::string(id) == "quit" ? 1u : 0u) << id;
    }
}

// One physical click brings both a press and a release. Reacting to the release alone shows the
// window once per click, and the other buttons and the double click stay without effect.
TEST(TrayIconEvents, OnlyALeftClickReleaseShowsAndFocusesTheWindow) {
    const std::pair<TrayIconEvent, bool> cases[] = {
        {{TrayIconEventKind::Click, MouseButton::Left, MouseButtonState::Up}, true},
        {{TrayIconEventKind::Click, MouseButton::Left, MouseButtonState::Down}, false},
        {{TrayIconEventKind::Click, MouseButton::Right, MouseButtonState::Up}, false},
        {{TrayIconEventKind::Click, MouseButton::Middle, MouseButtonState::Up}, false},
        {{TrayIconEventKind::DoubleClick, MouseButton::Left, MouseButtonState::Up}, false},
    };
    for (const auto& [event, shows] : cases) {
        FakeDesktop desktop;
        desktop.window_.set_visible(false);
        on_tray_icon_event(desktop, event);
        EXPECT_EQ(desktop.window_.calls(), (shows ? Calls{"show", "set_focus"} : Calls{}));
        EXPECT_TRUE(desktop.events_.events().empty());
    }
    FakeDesktop without_window;
    without_window.window_exists = false;
    on_tray_icon_event(without_window,
                       {TrayIconEventKind::Click, MouseButton::Left, MouseButtonState::Up});
    EXPECT_TRUE(without_window.window_.calls().empty());
}

// "Open Quorvy Drive" against a real database.
class TrayOpenDriveTest : public quorvy::test::DbTest {
  protected:
    // The base set-up runs first because the state takes over its database handle; copying it
    // earlier would miss the one the test works with.
    void SetUp() override {
        DbTest::SetUp();
        state->db = db;
    }
    // Without the state the lookup stays empty, as it is before the program has finished starting;
    // the handler has to test it before calling it.
    void choose_open_drive(bool with_state = true) {
        StateLookup lookup;
        if (with_state) lookup = [this] { return state; };
        on_tray_menu_event(desktop, lookup, "open_drive");
    }

    // Must be declared before home_env, whose initializer reads this path. Members are destroyed
    // in reverse, so HOME is put back before this folder goes. Default folders thus land here and
    // not in the real home folder.
    quorvy::TempDir home;
    quorvy::testing::EnvGuard home_env{"HOME", home.path().string()};
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    FakeDesktop desktop;
};

TEST_F(TrayOpenDriveTest, ADeletedDriveFolderIsCreatedAgainAndOpened) {
    const fs::path drive = dir.path() / "Drive";
    ASSERT_TRUE(db->set_setting("drive_folder_path", drive.string()));
    LogCapture logs;
    choose_open_drive();
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Opening Quorvy Drive folder"));
    EXPECT_TRUE(fs::is_directory(drive));
    EXPECT_EQ(desktop.opener_.directories, std::vector<std::string>{drive.string()});
    EXPECT_TRUE(desktop.window_.calls().empty());
}

TEST_F(TrayOpenDriveTest, NothingHappensBeforeTheStateIsInPlace) {
    choose_open_drive(false);
    EXPECT_TRUE(desktop.opener_.directories.empty());
}

// The tray is more forgiving than open_drive_folder, which returns a database error: here both a
// missing row and a dropped table lead to the default folder under HOME. The two identical entries
// at the end are one opening for each cause.
TEST_F(TrayOpenDriveTest, AMissingRowOrADatabaseFailureFallsBackOnTheDefaultFolder) {
    const std::string fallback = (home.path() / "Quorvy Drive").string();
    ASSERT_TRUE(db->delete_setting("drive_folder_path"));
    choose_open_drive();
    raw.exec("DROP TABLE settings");
    LogCapture logs;
    choose_open_drive();
    EXPECT_EQ(desktop.opener_.directories, (std::vector<std::string>{fallback, fallback}));
    EXPECT_TRUE(fs::is_directory(fallback));
    // The capture starts after the table is dropped, so this covers the database failure alone:
    // the fallback may be noted, but below warning level.
    for (const auto& line : logs.lines()) EXPECT_LT(line.level, spdlog::level::warn) << line.text;
}

// A stored path can name something that would be run when opened, so it must be refused before the
// opener is called. The second half stores a real folder, which passes that check and brings out
// the opener's own failure.
TEST_F(TrayOpenDriveTest, FailuresAreLoggedAndAFileIsNeverHandedOn) {
    const fs::path file = dir.path() / "payload.desktop";
    std::ofstream(file) << "[Desktop Entry]\n";
    ASSERT_TRUE(db->set_setting("drive_folder_path", file.string()));
    LogCapture logs;
    choose_open_drive();
    EXPECT_TRUE(desktop.opener_.directories.empty());
    EXPECT_TRUE(logs.contains(spdlog::level::err,
                              "Failed to open drive folder: Not a directory: " + file.string()));

    ASSERT_TRUE(db->set_setting("drive_folder_path", dir.path().string()));
    desktop.opener_.fail = "no file manager";
    choose_open_drive();
    EXPECT_TRUE(logs.contains(spdlog::level::err, "Failed to open drive folder: no file manager"));
}

}  // namespace
}  // namespace quorvy::tray
