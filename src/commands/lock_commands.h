#pragma once
// Server edit locks from the page: lock_file, unlock_file, get_lock_status, get_all_locks,
// get_file_names, and open_file (lock, open with the default program, watch until closed).
#include "commands/command_registry.h"

namespace quorvy::commands {

void register_lock_commands(CommandRegistry& registry);

}  // namespace quorvy::commands
