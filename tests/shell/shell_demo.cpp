// A small program on the real desktop runner: a window with the embedded page, the tray with the
// signed-in menu and a status disc. QUORVY_DEMO_DIR, when set, receives "ready" once the set-up
// has run and "handoff.json" with each later start's arguments (the demo then ends).
// QUORVY_DEMO_SCREENSHOT, when set, names a PNG file that receives the whole screen after 5 s.
#include <spdlog/sinks/stdout_sinks.h>

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/qt/run_desktop.h"
#include "tray/status_disc.h"
#include "utils/logger.h"

using namespace quorvy;

int main(int argc, char** argv) {
    process_log_sink()->add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    const char* dir_env = std::getenv("QUORVY_DEMO_DIR");
    const std::filesystem::path dir = dir_env ? dir_env : "";
    Desktop* desktop = nullptr;

    DesktopHooks hooks;
    hooks.setup = [&](Desktop& d) -> std::optional<std::string> {
        desktop = &d;
        TraySpec spec;
        spec.icon = tray::draw_status_disc(*tray::tray_status_colour(tray::TrayStatus::Syncing));
        spec.tooltip = "Quorvy Desktop";
        spec.menu = {{"open_drive", "Open Quorvy Drive"},
                     {"sync_now", "Sync Now"},
                     {"recent_activity", "Recent Activity"},
                     {"settings", "Settings"},
                     TrayMenuItem::separator(),
                     {"sign_out", "Sign Out"},
                     {"quit", "Quit Quorvy"}};
        spec.on_menu_event = [&](const std::string& id) {
            if (id == "quit") desktop->process().exit(0);
        };
        spec.on_icon_event = [&](const TrayIconEvent& event) {
            if (event.button == MouseButton::Left && desktop->main_window()) {
                desktop->main_window()->show();
                desktop->main_window()->set_focus();
            }
        };
        if (auto created = d.tray().create(std::move(spec)); !created) return created.error();
        if (!dir.empty()) std::ofstream(dir / "ready") << "ready\n";
        if (const char* shot = std::getenv("QUORVY_DEMO_SCREENSHOT")) {
            QTimer::singleShot(5000, [path = QString::fromLocal8Bit(shot)] {
                QGuiApplication::primaryScreen()->grabWindow(0).save(path);
            });
        }
        return std::nullopt;
    };
    hooks.on_window_event = [&](WindowEvent& event) {
        if (event.kind == WindowEventKind::CloseRequested && desktop && desktop->main_window()) {
            desktop->main_window()->hide();
            event.prevent_close = true;
        }
    };
    hooks.on_command = [](const std::string& name, const nlohmann::json&, const Responder& r) {
        if (name != "demo_ping") return false;
        r.resolve(nlohmann::json("pong"));
        return true;
    };
    hooks.on_second_instance = [&](std::vector<std::string> args, std::string cwd) {
        if (dir.empty()) return;
        std::ofstream(dir / "handoff.json") << nlohmann::json{{"args", args}, {"cwd", cwd}}.dump();
        if (desktop) desktop->process().exit(0);
    };
    return qt::run_desktop(argc, argv, std::move(hooks));
}
