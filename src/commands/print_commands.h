#pragma once
// The print-folder commands: the print settings, starting and stopping the watcher, the contact
// list, uploading an announced PDF and dismissing it.
#include "commands/command_registry.h"

namespace quorvy::commands {

void register_print_commands(CommandRegistry& registry);

}  // namespace quorvy::commands
