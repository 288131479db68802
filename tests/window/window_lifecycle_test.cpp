// The window and tray on the real desktop layer, driven by the program's own handlers.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTimer>
#include <QWidget>

#include <cstdlib>

#include "lib/window_events.h"
#include "platform/qt/run_desktop.h"
#include "test_support/temp_dir.h"
#include "tray/tray.h"

namespace quorvy {
namespace {

QWidget* main_window_widget() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->windowTitle() == "Quorvy Desktop") return w;
    }
    return nullptr;
}

// Takes the first action with exactly this text in a top-level menu, so a changed label gives
// null.
QAction* tray_action(const QString& text) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* menu = qobject_cast<QMenu*>(w)) {
            for (QAction* action : menu->actions()) {
                if (action->text() == text) return action;
            }
        }
    }
    return nullptr;
}

TEST(WindowLifecycle, CloseHidesTheWindowAndTheTrayQuitEndsTheProgram) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "run");
    // The XDG rules want the runtime directory to be accessible to its owner alone.
    std::filesystem::permissions(dir.path() / "run", std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (dir.path() / "run").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);

    ShellHandlers handlers(std::make_shared<AppStateCell>(), dir.path() / "pending_auth.json");
    // Filled in by callbacks while the event loop runs and checked after run_desktop returns; they
    // hold it by reference, so it has to outlive the loop.
    struct Seen {
        bool shown_at_start = false;
        QSize size, minimum;
        bool hidden_after_close = false;
        bool quit_found = false;
        bool close_prevented = false;
    } seen;

    DesktopHooks hooks;
    hooks.on_window_event = [&](WindowEvent& e) {
        // The program's handler runs first because it decides prevent_close; the hook then only
        // records the outcome.
        handlers.on_window_event(e);
        if (e.kind == WindowEventKind::CloseRequested) seen.close_prevented = e.prevent_close;
    };
    hooks.setup = [&](Desktop& desktop) -> std::optional<std::string> {
        handlers.attach_desktop(&desktop);
        if (auto tray = tray::create_tray(desktop, [] { return std::shared_ptr<AppState>(); });
            !tray) {
            return tray.error();
        }
        tray::update_tray_menu(desktop, true);
        // The timer fires from the event loop, so these checks run after setup has returned and
        // the window has had 500 ms to appear.
        QTimer::singleShot(500, [&seen] {
            QWidget* window = main_window_widget();
            // Exit codes 2 and 3 tell a missing window from a missing Quit action. Leaving the
            // loop also matters, since nothing else in the test would end it.
            if (window == nullptr) return QApplication::exit(2);
            seen.shown_at_start = window->isVisible();
            seen.size = window->size();
            seen.minimum = window->minimumSize();
            // The close is expected to be prevented and turned into hiding, so the widget still
            // exists when the inner timer reads it 200 ms later.
            window->close();
            QTimer::singleShot(200, [&seen, window] {
                seen.hidden_after_close = !window->isVisible();
                QAction* quit = tray_action("Quit Quorvy");
                seen.quit_found = quit != nullptr;
                if (quit == nullptr) return QApplication::exit(3);
                quit->trigger();
            });
        });
        return std::nullopt;
    };

    // QApplication keeps referring to argv and may change it, so the array is writable, ends in a
    // null pointer and lives until the loop is over.
    char arg0[] = "test_window";
    char* argv[] = {arg0, nullptr};
    EXPECT_EQ(qt::run_desktop(1, argv, std::move(hooks)), 0);
    EXPECT_TRUE(seen.shown_at_start);
    EXPECT_EQ(seen.size, QSize(900, 600));
    EXPECT_EQ(seen.minimum, QSize(680, 480));
    EXPECT_TRUE(seen.close_prevented);
    EXPECT_TRUE(seen.hidden_after_close);
    // The loop outlived the close: the tray's Quit was still there to end it.
    EXPECT_TRUE(seen.quit_found);
}

}  // namespace
}  // namespace quorvy
