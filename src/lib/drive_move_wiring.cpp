/*
 * Connects the drive relocation to the objects held in AppState. The factory bundles the database,
 * the engine, file helpers and the ports, and the relocation then reaches the watcher, the sync
 * root and the drive structure through those ports. Each port looks its object up in the state
 * when called, so it acts on what the state holds at that moment.
 */
#include "lib/drive_move_wiring.h"

#include "app/desktop.h"
#include "database/connection.h"
#include "platform/file_attributes.h"
#include "platform/file_ops.h"
#include "sync/drive/cloud_filter.h"
#include "sync/local/watcher_slot.h"
#include "sync/engine/sync_control.h"
#include "utils/logger.h"

namespace quorvy {
namespace {

class ProgramDrivePorts final : public DriveMovePorts {
  public:
    explicit ProgramDrivePorts(AppState& state) : state_(state) {}

    void stop_watcher() override {
        if (state_.file_watcher) state_.file_watcher->stop();
    }

    void start_watcher(const std::filesystem::path& folder) override {
        if (state_.file_watcher) state_.file_watcher->start(folder);
    }

    void stop_drive(const std::filesystem::path& folder) override {
        if (state_.cloud_filter) state_.cloud_filter->stop_sync_root(folder);
    }

    void start_drive(const std::filesystem::path& folder) override {
        // The call needs the database by reference, so both must exist. The start of the program
        // uses this same call to bring the sync root up.
        if (state_.cloud_filter && state_.db) {
            state_.cloud_filter->migrate_legacy_stubs(folder, *state_.db);
        }
    }

    Result<void, std::string> ensure_drive_structure(const std::filesystem::path& folder) override {
        // Unlike the other ports, which quietly do nothing without their object, this one reports
        // the absence as an error.
        if (!state_.sync) return make_unexpected(std::string(kSyncUnavailable));
        return state_.sync->ensure_drive_structure(folder.string());
    }

  private:
    AppState& state_;  // owns the relocation, and so outlives these ports
};

}  // namespace

std::shared_ptr<DriveRelocation> make_drive_relocation(AppState& state) {
    DriveRelocationParts parts;
    // The database and engine pointers are copied here, so both must be set in the state before
    // this runs.
    parts.db = state.db;
    parts.engine = state.sync_engine;
    parts.files = make_system_file_ops();
    parts.attributes = make_xattr_file_attributes();
    parts.ports = std::make_shared<ProgramDrivePorts>(state);
    AppState* const owner = &state;
    parts.events = [owner]() -> EventSink* {
        Desktop* desktop = owner->desktop.load();
        return desktop != nullptr ? &desktop->events() : nullptr;
    };
    return std::make_shared<DriveRelocation>(std::move(parts));
}

}  // namespace quorvy
