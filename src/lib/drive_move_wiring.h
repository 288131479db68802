#pragma once
// The drive move's ports over the program's own objects: the drive's sync root, the sync
// control's watcher start and drive structure.
#include <memory>

#include "app/app_state.h"
#include "sync/engine/relocation.h"

namespace quorvy {

// Builds the state's drive_relocation over its engine, database and drive objects.
std::shared_ptr<DriveRelocation> make_drive_relocation(AppState& state);

}  // namespace quorvy
