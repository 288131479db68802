#pragma once
// The tray icon "main": its menu in the signed-out and signed-in forms, its creation at set-up,
// the menu switch on sign-in and sign-out, and the handlers of menu choices and icon clicks.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/desktop.h"
#include "utils/result.h"

namespace quorvy::tray {

// Menu item ids.
inline constexpr std::string_view kOpenDrive = "open_drive";
inline constexpr std::string_view kSyncNow = "sync_now";
inline constexpr std::string_view kRecentActivity = "recent_activity";
inline constexpr std::string_view kSettings = "settings";
inline constexpr std::string_view kSignOut = "sign_out";
inline constexpr std::string_view kQuit = "quit";

// The tooltip until the page first reports a sync status.
inline constexpr std::string_view kInitialTooltip = "Quorvy Desktop";

// The application state, or null while the set-up has not stored it.
using StateLookup = std::function<std::shared_ptr<AppState>()>;

// Signed in: open drive, sync now, recent activity, settings, a separator, sign out, quit.
// Signed out: quit alone.
std::vector<TrayMenuItem> build_tray_menu(bool signed_in);

// Creates the tray with the signed-out menu, the application icon (none if it cannot be
// decoded) and the initial tooltip; the menu opens on the right button only. The failure is
// the desktop's text and ends the start.
Result<void, std::string> create_tray(Desktop& desktop, StateLookup state);

// Replaces the menu with the one for `signed_in`; nothing without a tray. A failure is logged
// and the old menu stays.
void update_tray_menu(Desktop& desktop, bool signed_in);

// A menu choice. Quit ends the process; open drive opens the drive folder; the others show
// the window or tell the page (navigate, sync_triggered, signout_requested). Steps that need
// the window are skipped while it does not exist.
void on_tray_menu_event(Desktop& desktop, const StateLookup& state, std::string_view item_id);

// A left click (on release) shows and focuses the window; every other icon event is ignored.
void on_tray_icon_event(Desktop& desktop, const TrayIconEvent& event);

// Emits navigate with `route`; nothing while the window does not exist.
void emit_navigate(Desktop& desktop, std::string_view route);

}  // namespace quorvy::tray
