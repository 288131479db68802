/*
 * Builds one registry, lets each command family add its commands to it and returns it read-only.
 * Only the bridge probe and the tray lookup come from the wiring; the other families receive just
 * the registry.
 */
#include "commands/command_table.h"

#include "commands/auth_commands.h"
#include "commands/bulk_upload_commands.h"
#include "commands/file_commands.h"
#include "commands/lock_commands.h"
#include "commands/print_commands.h"
#include "commands/scanner_commands.h"
#include "commands/settings_commands.h"
#include "commands/update_commands.h"
#include "commands/sync_commands.h"

namespace quorvy::commands {

std::shared_ptr<const CommandRegistry> build_command_registry(const CommandWiring& wiring) {
    auto registry = std::make_shared<CommandRegistry>();
    // A name that two families both register makes the second call throw, so no table is returned.
    register_bridge_commands(*registry, wiring.on_demand_probe);
    register_settings_commands(*registry);
    register_auth_commands(*registry);
    register_tray_icon_command(*registry, wiring.tray);
    register_print_commands(*registry);
    register_scanner_commands(*registry);
    register_bulk_upload_commands(*registry);
    register_update_commands(*registry);
    register_lock_commands(*registry);
    register_file_commands(*registry);
    register_sync_commands(*registry);
    return registry;
}

}  // namespace quorvy::commands
