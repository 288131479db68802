#pragma once
// The state of the sync runs as the status command and the tray icon show it.
#include <string_view>

namespace quorvy {

enum class SyncStatus { Idle, Syncing, Offline, Error };

}  // namespace quorvy
