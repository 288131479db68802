#include "lib/setup.h"

#include <sys/stat.h>

#include <cerrno>
#include <functional>

#include "capture/print_control.h"
#include "capture/scanner_service.h"
#include "database/app_settings.h"
#include "database/connection.h"
#include "lib/app.h"
#include "lib/drive_move_wiring.h"
#include "platform/cloud_files/fuse_backend.h"
#include "platform/desktop/spawn.h"
#include "platform/scanner/sane_backend.h"
#include "services/api_client.h"
#include "services/service_config.h"
#include "services/update/updater.h"
#include "sync/drive/cloud_filter.h"
#include "sync/engine/drive_tree_ops.h"
#include "sync/engine/engine_sync_control.h"
#include "sync/engine/sync_control.h"
#include "sync/local/echo_registry.h"
#include "sync/local/watcher_slot.h"
#include "sync/locks/file_locks.h"
#include "sync/tree/wipe.h"
#include "tray/tray.h"
#include "utils/logger.h"

namespace quorvy {
namespace {

constexpr auto log = target_logger<"quorvy_desktop_lib::lib">;

// The page's events while the desktop lives; none once the shutdown has let it go.
std::function<EventSink*()> events_of(AppState& state) {
    AppState* const owner = &state;  // the state outlives everything that holds this
    return [owner]() -> EventSink* {
        Desktop* desktop = owner->desktop.load();
        return desktop != nullptr ? &desktop->events() : nullptr;
    };
}

// The drive tree over the drive folder. It places its files through the program's one sync
// root (placeholders where on-demand files work, stubs elsewhere).
std::shared_ptr<DriveTreeOps> make_drive_tree(AppState& state, const ProgramParts& parts) {
    FolderStructure drive_parts;
    drive_parts.db = state.db;
    drive_parts.clock = parts.runtime->shared_clock();
    // The state's registry, which the folder watcher consults.
    drive_parts.suppression = state.echo_registry;
    drive_parts.attributes = make_xattr_file_attributes();
    drive_parts.files = make_system_file_ops();
    return std::make_shared<DriveTreeOps>(std::move(drive_parts), state.cloud_filter);
}

std::shared_ptr<SyncEngine> make_sync_engine(AppState& state, const std::string& drive_folder,
                                             std::shared_ptr<DriveTreeOps> drive,
                                             const ProgramParts& parts) {
    SyncEngineParts engine_parts;
    engine_parts.api = state.api_client;
    engine_parts.db = state.db;
    engine_parts.drive_root = drive_folder;
    engine_parts.offline = state.offline_manager;
    engine_parts.drive = std::move(drive);
    engine_parts.clock = parts.runtime->shared_clock();
    engine_parts.events = events_of(state);
    return std::make_shared<SyncEngine>(std::move(engine_parts));
}

// The scheduler at the stored interval, not running: the sign-in starts it.
std::shared_ptr<SyncScheduler> make_scheduler(AppState& state, const ProgramParts& parts) {
    auto stored = state.db->get_setting("sync_interval_seconds");
    const std::uint64_t interval =
        interval_from_setting(stored ? *stored : std::optional<std::string>());
    return std::make_shared<SyncScheduler>(std::make_shared<EngineRunner>(state.sync_engine),
                                           interval, parts.runtime->shared_clock(),
                                           SchedulerTimings{}, parts.runtime->stop_token());
}

// The watcher slot on the drive folder, not running: the sign-in starts it.
std::shared_ptr<FileWatcher> make_file_watcher(AppState& state, const std::string& drive_folder,
                                               const DriveTreeOps& drive,
                                               const ProgramParts& parts) {
    LocalChangeParts changes;
    changes.db = state.db;
    changes.drive = drive.services();
    changes.request_sync = [scheduler = std::weak_ptr(state.sync_scheduler)] {
        if (auto s = scheduler.lock()) s->request_sync();
    };
    changes.events = events_of(state);
    changes.take_vetoed_folder_deletes = [filter = state.cloud_filter] {
        return filter ? filter->take_vetoed_folder_deletes() : std::vector<std::string>{};
    };
    changes.clock = parts.runtime->shared_clock();
    changes.suppression = state.echo_registry.get();
    return std::make_shared<FileWatcher>(drive_folder, std::move(changes));
}

// The offline manager, the engine over the drive tree, its scheduler and folder watcher, the
// sync controls over them, the sign-out wipe and the drive's relocation.
void build_sync_engine(AppState& state, const std::string& drive_folder,
                       const ProgramParts& parts) {
    state.offline_manager =
        std::make_shared<OfflineManager>(state.paths.data_dir / "offline_queue");
    auto drive = make_drive_tree(state, parts);
    state.sync_engine = make_sync_engine(state, drive_folder, drive, parts);
    state.sync_scheduler = make_scheduler(state, parts);
    state.file_watcher = make_file_watcher(state, drive_folder, *drive, parts);
    state.sync = std::make_shared<EngineSyncControl>(state.sync_engine, state.sync_scheduler, drive,
                                                     state.file_watcher);
    state.local_wipe =
        std::make_shared<DriveTreeWipe>(drive->services(), state.sync_engine->maintenance());
    state.drive_relocation = make_drive_relocation(state);
}

// The state over the opened storage, with the client of the service and its server locks.
Result<std::shared_ptr<AppState>, std::string> make_state(Desktop& desktop, ShellHandlers& handlers,
                                                          const ProgramParts& parts) {
    auto storage = open_storage(parts.runtime->shared_clock());
    if (!storage) return make_unexpected(std::move(storage.error()));

    auto state = std::make_shared<AppState>();
    state->paths = std::move(storage->paths);
    state->db = std::move(storage->db);
    state->runtime = parts.runtime;
    state->echo_registry = std::make_shared<EchoSuppressionRegistry>(parts.runtime->shared_clock());
    state->desktop = &desktop;
    state->pending_auth = handlers.pending_auth();

    auto config = load_service_config(state->paths.config_dir);
    if (!config) return make_unexpected(std::move(config.error()));
    auto api_options = ApiClientOptions::from_config(*config);
    api_options.secret_store = parts.secrets;
    // The shutdown cancels every call in progress instead of waiting for the server.
    api_options.stop = parts.runtime->stop_token();
    state->api_client = std::make_shared<ApiClient>(std::move(api_options));
    state->web_app_url = config->web_app_url;
    state->file_locks = std::make_shared<sync::FileLocks>(
        state->api_client, parts.runtime->stop_token(), parts.runtime->shared_clock());
    return state;
}

// The program's one sync root over the default backend of on-demand files.
void make_cloud_filter(AppState& state, const ProgramParts& parts) {
    CloudFilterSettings filter_settings;
    filter_settings.icon_folder = state.paths.data_dir;
    filter_settings.clock = parts.runtime->shared_clock();
    filter_settings.stop = parts.runtime->stop_token();
    state.cloud_filter = std::make_shared<CloudFilter>(cloud_files::make_default_cloud_files(),
                                                       filter_settings, *state.echo_registry);
    // Before the migration thread, whose start of the sync root needs it.
    state.cloud_filter->set_context({state.api_client, state.db});
}

// The updater, unless its configuration or the program's own file is missing.
void make_updater(AppState& state) {
    auto update_config = load_update_config(state.paths.config_dir);
    auto program = platform::current_program_path();
    if (!update_config) {
        log()->warn("Updates disabled: {} (non-fatal)", update_config.error());
    } else if (!program) {
        log()->warn("Updates disabled: cannot find the program file: {} (non-fatal)",
                    program.error());
    } else {
        state.updater = std::make_shared<Updater>(*update_config, QUORVY_VERSION, *program);
    }
}

// The scanner thread (the program runs on without a scanner when it cannot be started) and the
// print watcher's slot.
void make_capture(AppState& state, const ProgramParts& parts) {
    state.scanner_service = std::make_shared<capture::ScannerSlot>();
    capture::ScannerOptions scanner_options;
    scanner_options.clock = parts.runtime->shared_clock();
    scanner_options.stop = parts.runtime->stop_token();
    if (auto scanner =
            capture::start_scanner_service(platform::make_sane_backend(), scanner_options);
        scanner) {
        state.scanner_service->service = std::move(*scanner);
        log()->info("Scanner service initialized");
    } else {
        log()->warn("Scanner service init failed (non-fatal): {}", scanner.error());
    }
    capture::PrintWatcherOptions print_options;
    print_options.clock = parts.runtime->shared_clock();
    state.print_watcher = std::make_shared<capture::PrintWatcherSlot>(print_options);
}

// Whether the drive folder was made by an earlier run: a mount left dead by its crash counts,
// and the start of the sync root detaches it.
bool drive_folder_present(const std::string& drive_folder) {
    struct stat st {};
    return ::stat(drive_folder.c_str(), &st) == 0 || errno == ENOTCONN;
}

// Starts the drive's sync root and replaces its legacy stubs by placeholders, on a thread of
// its own.
Result<void, std::string> start_legacy_stub_migration(AppState& state,
                                                      const std::string& drive_folder) {
    try {
        state.legacy_stub_migration =
            std::jthread([filter = state.cloud_filter, db = state.db, drive_folder] {
                if (drive_folder_present(drive_folder)) {
                    filter->migrate_legacy_stubs(drive_folder, *db);
                }
            });
    } catch (const std::system_error& e) {
        return make_unexpected(std::string(e.what()));
    }
    return {};
}

void listen_for_deep_links(Desktop& desktop, ShellHandlers& handlers) {
    if (auto registered = desktop.deep_links().register_scheme("quorvy"); !registered) {
        log()->warn("Deep link registration failed (non-fatal): {}", registered.error());
    } else {
        log()->info("Deep link protocol registered");
    }
    desktop.deep_links().listen(
        [&handlers](const std::string& payload) { handlers.on_deep_link_urls(payload); });
}

}  // namespace

std::optional<std::string> setup_app(Desktop& desktop, AppStateCell& cell, ShellHandlers& handlers,
                                     const ProgramParts& parts) {
    auto made = make_state(desktop, handlers, parts);
    if (!made) return made.error();
    const std::shared_ptr<AppState> state = std::move(*made);
    make_cloud_filter(*state, parts);
    make_updater(*state);

    const std::string drive_folder = drive_folder_or_default(*state->db);
    std::error_code ignored;
    std::filesystem::create_directories(state->paths.data_dir / "offline_queue", ignored);
    log()->debug("Drive folder: {}", drive_folder);
    build_sync_engine(*state, drive_folder, parts);
    make_capture(*state, parts);

    state->api_client->set_app_handle(ApiClient::emitter_for(desktop.events()));
    handlers.attach_desktop(&desktop);
    cell.set(state);

    if (auto started = start_legacy_stub_migration(*state, drive_folder); !started)
        return started.error();
    // Only the exact text "true" starts the print watcher, one second after start.
    if (auto enabled = state->db->get_setting("print_enabled"); enabled && *enabled == "true") {
        state->print_watcher->autostart(state->db, desktop.events());
    }
    const std::weak_ptr<AppState> weak_state = state;
    if (auto tray = tray::create_tray(desktop, [weak_state] { return weak_state.lock(); }); !tray) {
        return tray.error();
    }
    listen_for_deep_links(desktop, handlers);
    return std::nullopt;
}

}  // namespace quorvy
