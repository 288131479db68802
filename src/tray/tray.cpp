/*
 * Builds the tray and routes its events to the window, the page or the process. create_tray
 * installs the signed-out menu together with two callbacks, and update_tray_menu later swaps the
 * menu alone, so the same callbacks serve both forms. A menu choice comes back as an item id,
 * which on_tray_menu_event compares with the constants that build_tray_menu used. Page actions go
 * out as desktop events and are dropped while no main window exists.
 */
#include "tray/tray.h"

#include "app/open_folder.h"
#include "database/app_settings.h"
#include "database/connection.h"
#include "tray/tray_icon.h"
#include "utils/logger.h"

namespace quorvy::tray {
namespace {

constexpr auto log = target_logger<"quorvy_desktop_lib::tray::tray">;

TrayMenuItem item(std::string_view id, const char* text) {
    return TrayMenuItem{std::string(id), text};
}

void show_and_focus(MainWindow& window) {
    window.show();
    window.set_focus();
}

// Unlike the open_drive_folder command, a database failure here falls back on the default
// folder: there is nobody to show the error to.
void open_drive_from_tray(Desktop& desktop, const StateLookup& lookup) {
    // Calling an empty std::function would throw, hence the test first. The local shared_ptr keeps
    // the state alive until the folder has been opened.
    std::shared_ptr<AppState> state = lookup ? lookup() : nullptr;
    if (!state || !state->db) return;
    const std::string folder = drive_folder_or_default(*state->db);
    if (auto opened = open_folder(desktop.opener(), folder); !opened) {
        log()->error("Failed to open drive folder: {}", opened.error());
    }
}

}  // namespace

std::vector<TrayMenuItem> build_tray_menu(bool signed_in) {
    // Quit is in both forms, so the program can be ended from the tray without signing in.
    if (!signed_in) return {item(kQuit, "Quit Quorvy")};
    return {item(kOpenDrive, "Open Quorvy Drive"),
            item(kSyncNow, "Sync Now"),
            item(kRecentActivity, "Recent Activity"),
            item(kSettings, "Settings"),
            TrayMenuItem::separator(),
            item(kSignOut, "Sign Out"),
            item(kQuit, "Quit Quorvy")};
}

Result<void, std::string> create_tray(Desktop& desktop, StateLookup state) {
    TraySpec spec;
    spec.menu = build_tray_menu(false);
    // When decoding fails, spec.icon stays unset and the creation goes on.
    if (auto icon = decode_tray_icon()) spec.icon = std::move(*icon);
    spec.tooltip = std::string(kInitialTooltip);
    spec.menu_on_left_click = false;
    // The callback owns the lookup but holds desktop by reference, so desktop must outlive every
    // call of it.
    spec.on_menu_event = [&desktop, state = std::move(state)](const std::string& id) {
        on_tray_menu_event(desktop, state, id);
    };
    spec.on_icon_event = [&desktop](const TrayIconEvent& event) {
        on_tray_icon_event(desktop, event);
    };
    if (auto created = desktop.tray().create(std::move(spec)); !created) return created;
    log()->info("System tray created");
    return {};
}

void update_tray_menu(Desktop& desktop, bool signed_in) {
    Tray& tray = desktop.tray();
    if (!tray.exists()) return;
    // The menu is plain data here, so building it cannot fail; only handing it over can.
    if (auto set = tray.set_menu(build_tray_menu(signed_in)); !set) {
        log()->warn("Failed to set tray menu: {}", set.error());
    }
}

void on_tray_menu_event(Desktop& desktop, const StateLookup& state, std::string_view item_id) {
    // May be null: quit and open drive work without a window, the other choices test for it.
    MainWindow* window = desktop.main_window();
    if (item_id == kQuit) {
        log()->info("Quitting application");
        desktop.process().exit(0);
    } else if (item_id == kOpenDrive) {
        log()->info("Opening Quorvy Drive folder");
        open_drive_from_tray(desktop, state);
    } else if (item_id == kSyncNow) {
        log()->info("Manual sync triggered from tray");
        if (window) desktop.events().emit("sync_triggered", nullptr);
    } else if (item_id == kRecentActivity) {
        log()->info("Opening recent activity");
        // The window is brought up before the navigate event goes out; emit_navigate looks the
        // window up again for itself.
        if (window) show_and_focus(*window);
        emit_navigate(desktop, "/dashboard");
    } else if (item_id == kSettings) {
        log()->info("Opening settings");
        if (window) show_and_focus(*window);
        emit_navigate(desktop, "/settings");
    } else if (item_id == kSignOut) {
        log()->info("Signing out from tray");
        if (window) desktop.events().emit("signout_requested", nullptr);
    } else {
        log()->warn("Unknown tray menu event: {}", item_id);
    }
}

void on_tray_icon_event(Desktop& desktop, const TrayIconEvent& event) {
    // Press and release differ in state, so accepting Up alone makes one click act once.
    if (event.kind != TrayIconEventKind::Click || event.button != MouseButton::Left ||
        event.state != MouseButtonState::Up) {
        return;
    }
    if (MainWindow* window = desktop.main_window()) show_and_focus(*window);
}

void emit_navigate(Desktop& desktop, std::string_view route) {
    if (desktop.main_window() == nullptr) return;
    desktop.events().emit("navigate", std::string(route));
}

}  // namespace quorvy::tray
