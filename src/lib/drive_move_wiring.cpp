#include "lib/drive_move_wiring.h"

#include "app/desktop.h"
#include "database/connection.h"
#include "platform/file_attributes.h"
#include "platform/file_ops.h"
#include "sync/drive/cloud_filter.h"
#include "sync/sync_control.h"
#include "sync/sync_root.h"
#include "utils/logger.h"

namespace quorvy {
namespace {

class ProgramDrivePorts final : public DriveMovePorts {
  public:
    ProgramDrivePorts(AppState& state, std::shared_ptr<SyncRoot> engine_root)
        : state_(state), engine_root_(std::move(engine_root)) {}

    // The sync control starts the folder watcher and keeps none that could be stopped here.
    void stop_watcher() override {}

    void start_watcher(const std::filesystem::path&) override {
        if (state_.sync) state_.sync->start_file_watcher();
    }

    void stop_drive(const std::filesystem::path& folder) override {
        if (state_.cloud_filter) state_.cloud_filter->stop_sync_root(folder);
        if (engine_root_) engine_root_->stop(folder);
    }

    void start_drive(const std::filesystem::path& folder) override {
        if (state_.cloud_filter && state_.db) {
            state_.cloud_filter->migrate_legacy_stubs(folder, *state_.db);
        }
    }

    Result<void, std::string> ensure_drive_structure(const std::filesystem::path& folder) override {
        if (!state_.sync) return make_unexpected(std::string(kSyncUnavailable));
        return state_.sync->ensure_drive_structure(folder.string());
    }

  private:
    AppState& state_;  // owns the relocation, and so outlives these ports
    std::shared_ptr<SyncRoot> engine_root_;
};

}  // namespace

std::shared_ptr<DriveRelocation> make_drive_relocation(AppState& state,
                                                       std::shared_ptr<SyncRoot> engine_root) {
    DriveRelocationParts parts;
    parts.db = state.db;
    parts.engine = state.sync_engine;
    parts.files = make_system_file_ops();
    parts.attributes = make_xattr_file_attributes();
    parts.ports = std::make_shared<ProgramDrivePorts>(state, std::move(engine_root));
    AppState* const owner = &state;
    parts.events = [owner]() -> EventSink* {
        Desktop* desktop = owner->desktop.load();
        return desktop != nullptr ? &desktop->events() : nullptr;
    };
    return std::make_shared<DriveRelocation>(std::move(parts));
}

}  // namespace quorvy
