#pragma once
// The native end of the page's command bridge: routes one invocation by its exact name to the
// registered command and starts the command's body as one task on the runtime's pool for its
// kind of work (Work): quick bodies on quick(), waiting ones on blocking(). The dispatcher holds
// nothing between invocations; invocations overlap and finish in any order. Once the runtime
// shuts down, every invocation is answered with shutting_down_text.
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/desktop.h"
#include "commands/command_registry.h"
#include "utils/runtime.h"

namespace quorvy::commands {

inline constexpr std::string_view kIsOnDemandSupported = "is_on_demand_supported";

// "Command {} not found": the host's answer when the dispatcher does not handle a name.
std::string command_not_found_text(std::string_view command);

// The answer to a command that arrives, or was still queued, when the program is shutting down.
std::string shutting_down_text(std::string_view command);

// Copies share the registry, the state cell and the runtime; a copy serves as the desktop's
// CommandHandler.
class CommandDispatcher {
  public:
    CommandDispatcher(std::shared_ptr<const CommandRegistry> registry,
                      std::shared_ptr<AppStateCell> state, std::shared_ptr<Runtime> runtime);

    // Handles one invocation. False when no command has exactly this name: nothing was answered
    // and the host answers command_not_found_text. True otherwise: the answer goes through
    // `responder`, at once for an immediate command, else from the command's task; a command
    // that needs the state and arrives before the set-up stored it starts once it is stored.
    bool operator()(const std::string& name, const nlohmann::json& args,
                    const Responder& responder) const;

  private:
    std::shared_ptr<const CommandRegistry> registry_;
    std::shared_ptr<AppStateCell> state_;
    std::shared_ptr<Runtime> runtime_;
};

// Whether on-demand files can be served on this machine. Supplied by the drive integration.
using OnDemandProbe = std::function<bool()>;

// Registers the bridge's own command, is_on_demand_supported, answered at once from `probe`
// (false when no probe is given).
void register_bridge_commands(CommandRegistry& registry, OnDemandProbe probe);

}  // namespace quorvy::commands
