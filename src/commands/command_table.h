#pragma once
// The program's table of commands: every command family adds its commands here, once, before
// the dispatcher is handed to the desktop. The contract test checks this table against the
// page's contract file.
#include <memory>

#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "commands/sync_commands.h"

namespace quorvy::commands {

// What the command families need from outside the application state.
struct CommandWiring {
    // Whether on-demand files work here; none answers false.
    OnDemandProbe on_demand_probe;
    // The tray "main" for update_tray_icon; none or null answers without a tray.
    TrayLookup tray;
};

std::shared_ptr<const CommandRegistry> build_command_registry(const CommandWiring& wiring);

}  // namespace quorvy::commands
