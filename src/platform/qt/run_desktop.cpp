#include "platform/qt/run_desktop.h"

#include <QApplication>
#include <QTimer>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "lib/framework_commands.h"
#include "platform/desktop/single_instance_client.h"
#include "platform/desktop/spawn.h"
#include "platform/known_folders.h"
#include "platform/qt/bridge.h"
#include "platform/qt/gui_poster.h"
#include "platform/qt/main_window.h"
#include "platform/qt/qt_desktop.h"
#include "platform/qt/qt_log.h"
#include "platform/qt/quit_signals.h"
#include "platform/qt/single_instance_server.h"
#include "platform/qt/web_assets.h"
#include "platform/qt/web_engine_setup.h"
#include "platform/qt/web_host.h"
#include "utils/logger.h"

namespace quorvy::qt {
namespace {

constexpr auto logger = target_logger<"quorvy_desktop_lib::platform::qt::run">;

QString web_storage_path() {
    auto data = platform::roaming_app_data_dir();
    if (!data) return {};
    return QString::fromStdString((*data / platform::kAppIdentifier / "webview").string());
}

struct LoopOutcome {
    int code = 0;
    bool restart = false;
};

// The event loop with everything the window needs; every Qt object is gone when it returns.
LoopOutcome run_loop(int& argc, char** argv, DesktopHooks& hooks, const std::string& socket_path,
                     platform::StartLock& start_lock) {
    register_app_scheme();
    // A shared GL context is only of use to the GPU path; creating one loads the GL driver.
    if (!prepare_lean_web_engine()) QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    // The name decides where Qt and its web engine keep their own files (the data and cache
    // locations): the program's folders. People see the display name.
    QApplication::setApplicationName(platform::kAppIdentifier);
    QGuiApplication::setApplicationDisplayName("Quorvy Desktop");
    QGuiApplication::setDesktopFileName(platform::kAppIdentifier);
    // The window only hides on close; the tray's Quit ends the process.
    QApplication::setQuitOnLastWindowClosed(false);

    auto poster = std::make_shared<GuiPoster>(&app);
    QtDesktop* desktop_ref = nullptr;
    Bridge bridge(poster, [&](const std::string& name, const nlohmann::json& args,
                              const Responder& responder) {
        platform::route_invocation(*desktop_ref, hooks.on_command, name, args, responder);
    });
    MainWindowWidget window(hooks.on_window_event);
    QtDesktop desktop(poster, bridge, &window);
    desktop_ref = &desktop;

    SingleInstanceServer server(QString::fromStdString(socket_path),
                                [&](std::vector<std::string> args, std::string cwd) {
                                    if (hooks.on_second_instance) {
                                        hooks.on_second_instance(args, std::move(cwd));
                                    }
                                    desktop.deep_link_listener().deliver_from_arguments(args);
                                });
    if (auto listening = server.listen(); !listening) {
        logger()->warn("Single-instance socket unavailable: {}", listening.error());
    }
    start_lock.release();

    WebHost host(window.view(), bridge,
                 WebHostOptions{kEmbeddedWebRoot, web_storage_path(), kContentSecurityPolicy,
                                [&desktop](const std::string& url) {
                                    if (auto opened = desktop.opener().open_url(url); !opened) {
                                        logger()->warn("Failed to open link: {}", opened.error());
                                    }
                                }});
    host.load("/");
    window.centre();
    window.show();

    // The signals take the tray's Quit path: the loop ends, then the shutdown below.
    QuitSignals quit_signals([&desktop] { desktop.process().exit(0); });

    QTimer::singleShot(0, &app, [&] {
        if (!hooks.setup) return;
        if (auto error = hooks.setup(desktop)) {
            logger()->error("Set-up failed: {}", *error);
            QCoreApplication::exit(1);
        }
    });
    LoopOutcome outcome;
    outcome.code = QApplication::exec();
    outcome.restart = desktop.process_control().restart_requested();
    // Late answers and tray updates from worker threads are dropped from here on.
    poster->shutdown();
    // The core's tasks end and let go of the desktop before any Qt object below is destroyed.
    if (hooks.shutdown && !hooks.shutdown()) {
        logger()->error("Ending the process without destroying the window: tasks still run");
        std::_Exit(outcome.code != 0 ? outcome.code : 1);
    }
    return outcome;
}

}  // namespace

int run_desktop(int argc, char** argv, DesktopHooks hooks) {
    install_qt_log_handler();
    std::vector<std::string> args(argv, argv + argc);
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();

    const auto socket = platform::single_instance_socket_path();
    if (!socket) {
        logger()->error("No private place for the single-instance socket: {}", socket.error());
        std::fprintf(stderr, "Quorvy Desktop cannot start: no private place for its socket: %s\n",
                     socket.error().c_str());
        return 1;
    }
    const std::string& socket_path = *socket;
    platform::StartLock start_lock(socket_path);
    auto handed = platform::hand_over_to_running_instance(socket_path, args, cwd);
    if (!handed) {
        logger()->error("Cannot hand this start over to the running instance: {}", handed.error());
        return 1;
    }
    if (*handed == platform::HandOff::Delivered) {
        logger()->info("Handed the arguments to the running instance");
        return 0;
    }

    const LoopOutcome outcome = run_loop(argc, argv, hooks, socket_path, start_lock);
    if (outcome.restart) {
        auto program = platform::current_program_path();
        if (program) {
            logger()->info("Restarting");
            // QApplication takes its own options out of argv: start again with the original.
            std::vector<char*> original;
            for (auto& arg : args) original.push_back(arg.data());
            original.push_back(nullptr);
            ::execv(program->c_str(), original.data());
            logger()->error("Failed to restart: {}", std::strerror(errno));
        } else {
            logger()->error("Failed to restart: {}", program.error());
        }
        return 1;
    }
    return outcome.code;
}

}  // namespace quorvy::qt
