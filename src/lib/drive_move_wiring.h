#pragma once
// The drive move's ports over the program's own objects: the on-demand drive (cloud filter and
// the engine's sync root), the sync control's watcher start and drive structure.
#include <memory>

#include "app/app_state.h"
#include "sync/drive_relocation.h"

namespace quorvy {

class SyncRoot;

// Builds the state's drive_relocation over its engine, database and drive objects; the engine's
// sync root is stopped with the cloud filter's.
std::shared_ptr<DriveRelocation> make_drive_relocation(AppState& state,
                                                       std::shared_ptr<SyncRoot> engine_root);

}  // namespace quorvy
