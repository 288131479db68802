#pragma once
// Server edit locks from the page: lock_file, unlock_file, get_lock_status, get_all_locks,
// get_file_names, and open_file (lock, open with the default program, watch until closed).
#include <string>

#include "commands/command_registry.h"
#include "services/api_types.h"

namespace quorvy::commands {

// The LockStatus record of a lock just taken.
ResultJson lock_status_json(const AcquireLockData& lock);
// The LockStatus record of the server's answer for `asked`, whose id it keeps when the server
// names none.
ResultJson lock_status_json(const LockStatusData& lock, const std::string& asked);
// The OpenFileResult record: {lock}, a LockStatus or null.
ResultJson open_file_result_json(ResultJson lock);

void register_lock_commands(CommandRegistry& registry);

}  // namespace quorvy::commands
