/*
 * Starts the process, opens storage and gives the desktop runner its callbacks. Logging comes
 * first, then the command-line scan, and run builds the shared parts only after both. The
 * callbacks and the command dispatcher work on one state cell, and the callbacks reach one
 * handlers object through shared pointers, so both stay alive as long as a callback holds them.
 * Storage is opened separately: the folders are created first because the database path comes from
 * that step.
 */
#include "lib/app.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app_paths.h"
#include "commands/command_dispatcher.h"
#include "commands/command_table.h"
#include "database/connection.h"
#include "lib/deep_link.h"
#include "lib/logging.h"
#include "lib/setup.h"
#include "lib/shutdown.h"
#include "lib/window_events.h"
#include "platform/cloud_files/fuse_backend.h"
#include "platform/secret_store.h"
#include "utils/logger.h"

namespace quorvy {
namespace {

constexpr auto log = target_logger<"quorvy_desktop_lib::lib">;

}  // namespace

bool start_process(int argc, char** argv) {
    auto logging =
        init_logging({log_folder(), std::getenv("SPDLOG_LEVEL"), std::getenv("NO_COLOR"), nullptr});
    if (!logging) {
        // Logging is not available when its own set-up fails, so the reason goes to stderr.
        std::fprintf(stderr, "Failed to open the log file: %s\n", logging.error().c_str());
        return false;
    }
    log()->info("Starting Quorvy Desktop...");
    // The scan writes log lines of its own, so it has to follow init_logging.
    scan_command_line(std::vector<std::string>(argv, argv + argc), pending_auth_path());
    return true;
}

Result<StorageState, std::string> open_storage(std::shared_ptr<const Clock> clock) {
    auto paths = create_app_folders();
    if (!paths) return make_unexpected(paths.error());
    log()->info("App data directory: {}", paths->data_dir.string());
    auto db = open_database(paths->db_path, DEFAULT_BUSY_TIMEOUT, std::move(clock));
    if (!db) return make_unexpected(db.error().to_string());
    log()->info("Database initialized at {}", paths->db_path.string());
    // Both values are moved out last, because the log line above still reads db_path.
    return StorageState{std::move(*paths), std::move(*db)};
}

int run(int argc, char** argv, const DesktopRunner& desktop) {
    if (!start_process(argc, argv)) return 1;

    ProgramParts parts{std::make_shared<Runtime>(), std::make_shared<LibsecretStore>()};
    auto cell = std::make_shared<AppStateCell>();
    auto handlers = std::make_shared<ShellHandlers>(cell, pending_auth_path());
    commands::CommandWiring wiring;
    wiring.on_demand_probe = [] { return cloud_files::fuse_backend_usable(); };
    // The desktop is looked up at each call because handlers may hold none at that moment. The
    // result is null both without a desktop and when its tray does not exist.
    wiring.tray = [handlers]() -> Tray* {
        Desktop* desktop = handlers->desktop();
        return desktop != nullptr && desktop->tray().exists() ? &desktop->tray() : nullptr;
    };
    const commands::CommandDispatcher dispatcher(commands::build_command_registry(wiring), cell,
                                                 parts.runtime);

    DesktopHooks hooks;
    hooks.setup = [cell, handlers, parts](Desktop& d) {
        return setup_app(d, *cell, *handlers, parts);
    };
    // Uses the same runtime, cell and handlers as the set-up hook, so the shutdown acts on the
    // state the set-up worked with.
    hooks.shutdown = [cell, handlers, runtime = parts.runtime] {
        return shutdown_app(*runtime, *cell, *handlers, kShutdownBound);
    };
    hooks.on_window_event = [handlers](WindowEvent& e) { handlers->on_window_event(e); };
    hooks.on_command = dispatcher;
    hooks.on_second_instance = [handlers](std::vector<std::string> args, std::string cwd) {
        handlers->on_second_instance(args, cwd);
    };
    return desktop(argc, argv, std::move(hooks));
}

}  // namespace quorvy
