#include "lib/setup.h"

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

// The offline manager, the engine over the drive tree, the scheduler at the stored interval
// (not running: the sign-in starts it) and the sign-out wipe. The drive tree places its files
// through the program's one sync root (placeholders where on-demand files work, stubs elsewhere).
void build_sync_engine(AppState& state, const std::string& drive_folder,
                       const ProgramParts& parts) {
    state.offline_manager =
        std::make_shared<OfflineManager>(state.paths.data_dir / "offline_queue");
    FolderStructure drive_parts;
    drive_parts.db = state.db;
    drive_parts.clock = parts.runtime->shared_clock();
    drive_parts.sync_root = state.cloud_filter;
    // The state's registry, which the folder watcher consults.
    drive_parts.suppression = state.echo_registry;
    drive_parts.attributes = make_xattr_file_attributes();
    drive_parts.files = make_system_file_ops();
    auto drive = std::make_shared<DriveTreeOps>(std::move(drive_parts));

    SyncEngineParts engine_parts;
    engine_parts.api = state.api_client;
    engine_parts.db = state.db;
    engine_parts.drive_root = drive_folder;
    engine_parts.offline = state.offline_manager;
    engine_parts.drive = drive;
    engine_parts.clock = parts.runtime->shared_clock();
    AppState* const owner = &state;  // the state outlives the engine it holds
    engine_parts.events = [owner]() -> EventSink* {
        Desktop* desktop = owner->desktop.load();
        return desktop != nullptr ? &desktop->events() : nullptr;
    };
    state.sync_engine = std::make_shared<SyncEngine>(std::move(engine_parts));

    auto stored = state.db->get_setting("sync_interval_seconds");
    const std::uint64_t interval =
        interval_from_setting(stored ? *stored : std::optional<std::string>());
    state.sync_scheduler = std::make_shared<SyncScheduler>(
        std::make_shared<EngineRunner>(state.sync_engine), interval,
        std::make_shared<RealSchedulerTimer>(), SchedulerTimings{}, parts.runtime->stop_token());

    // The watcher slot on the drive folder, not running: the sign-in starts it.
    LocalChangeParts changes;
    changes.db = state.db;
    changes.drive = drive->services();
    changes.request_sync = [scheduler = std::weak_ptr(state.sync_scheduler)] {
        if (auto s = scheduler.lock()) s->request_sync();
    };
    changes.events = [owner]() -> EventSink* {
        Desktop* desktop = owner->desktop.load();
        return desktop != nullptr ? &desktop->events() : nullptr;
    };
    changes.take_vetoed_folder_deletes = [filter = state.cloud_filter] {
        return filter ? filter->take_vetoed_folder_deletes() : std::vector<std::string>{};
    };
    changes.clock = parts.runtime->shared_clock();
    changes.suppression = state.echo_registry.get();
    state.file_watcher = std::make_shared<FileWatcher>(drive_folder, std::move(changes));
    state.sync = std::make_shared<EngineSyncControl>(state.sync_engine, state.sync_scheduler, drive,
                                                     state.file_watcher);
    state.local_wipe =
        std::make_shared<DriveTreeWipe>(drive->services(), state.sync_engine->maintenance());
    state.drive_relocation = make_drive_relocation(state);
}

}  // namespace

std::optional<std::string> setup_app(Desktop& desktop, AppStateCell& cell, ShellHandlers& handlers,
                                     const ProgramParts& parts) {
    auto storage = open_storage(parts.runtime->shared_clock());
    if (!storage) return storage.error();

    auto state = std::make_shared<AppState>();
    state->paths = std::move(storage->paths);
    state->db = std::move(storage->db);
    state->runtime = parts.runtime;
    state->desktop = &desktop;
    state->pending_auth = handlers.pending_auth();

    auto config = load_service_config(state->paths.config_dir);
    if (!config) return config.error();
    auto api_options = ApiClientOptions::from_config(*config);
    api_options.secret_store = parts.secrets;
    // The shutdown cancels every call in progress instead of waiting for the server.
    api_options.stop = parts.runtime->stop_token();
    state->api_client = std::make_shared<ApiClient>(std::move(api_options));
    state->web_app_url = config->web_app_url;
    state->file_locks =
        std::make_shared<sync::FileLocks>(state->api_client, parts.runtime->stop_token());

    CloudFilterSettings filter_settings;
    filter_settings.icon_folder = state->paths.data_dir;
    filter_settings.clock = parts.runtime->shared_clock();
    filter_settings.stop = parts.runtime->stop_token();
    state->cloud_filter = std::make_shared<CloudFilter>(cloud_files::make_default_cloud_files(),
                                                        filter_settings, *state->echo_registry);
    // Before the migration thread below, whose start of the sync root needs it.
    state->cloud_filter->set_context({state->api_client, state->db});

    auto update_config = load_update_config(state->paths.config_dir);
    auto program = platform::current_program_path();
    if (!update_config) {
        log()->warn("Updates disabled: {} (non-fatal)", update_config.error());
    } else if (!program) {
        log()->warn("Updates disabled: cannot find the program file: {} (non-fatal)",
                    program.error());
    } else {
        state->updater = std::make_shared<Updater>(*update_config, QUORVY_VERSION, *program);
    }

    const std::string drive_folder = drive_folder_or_default(*state->db);
    std::error_code ignored;
    std::filesystem::create_directories(state->paths.data_dir / "offline_queue", ignored);
    log()->debug("Drive folder: {}", drive_folder);

    build_sync_engine(*state, drive_folder, parts);

    // The scanner thread; the program runs on without a scanner when it cannot be started.
    state->scanner_service = std::make_shared<capture::ScannerSlot>();
    capture::ScannerOptions scanner_options;
    scanner_options.clock = parts.runtime->shared_clock();
    scanner_options.stop = parts.runtime->stop_token();
    if (auto scanner =
            capture::start_scanner_service(platform::make_sane_backend(), scanner_options);
        scanner) {
        state->scanner_service->service = std::move(*scanner);
        log()->info("Scanner service initialized");
    } else {
        log()->warn("Scanner service init failed (non-fatal): {}", scanner.error());
    }
    capture::PrintWatcherOptions print_options;
    print_options.clock = parts.runtime->shared_clock();
    state->print_watcher = std::make_shared<capture::PrintWatcherSlot>(print_options);

    state->api_client->set_app_handle(ApiClient::emitter_for(desktop.events()));
    handlers.attach_desktop(&desktop);
    cell.set(state);

    try {
        state->legacy_stub_migration =
            std::jthread([filter = state->cloud_filter, db = state->db, drive_folder] {
                std::error_code ec;
                if (std::filesystem::exists(drive_folder, ec)) {
                    filter->migrate_legacy_stubs(drive_folder, *db);
                }
            });
    } catch (const std::system_error& e) {
        return std::string(e.what());
    }

    // Only the exact text "true" starts the print watcher, one second after start.
    if (auto enabled = state->db->get_setting("print_enabled"); enabled && *enabled == "true") {
        state->print_watcher->autostart(state->db, desktop.events());
    }

    const std::weak_ptr<AppState> weak_state = state;
    if (auto tray = tray::create_tray(desktop, [weak_state] { return weak_state.lock(); }); !tray) {
        return tray.error();
    }

    if (auto registered = desktop.deep_links().register_scheme("quorvy"); !registered) {
        log()->warn("Deep link registration failed (non-fatal): {}", registered.error());
    } else {
        log()->info("Deep link protocol registered");
    }
    desktop.deep_links().listen(
        [&handlers](const std::string& payload) { handlers.on_deep_link_urls(payload); });
    return std::nullopt;
}

}  // namespace quorvy
