#pragma once
// The desktop's own services for the page (folder picker, warning box, opener, version,
// restart) and the routing of one invocation from the page.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "app/desktop.h"
#include "commands/command_args.h"

namespace quorvy::platform {

// The page's names of the desktop services.
inline constexpr std::string_view kPickFolder = "desktop:pick_folder";  // {title?, defaultPath?}
inline constexpr std::string_view kAskWarning = "desktop:ask_warning";  // {message, title?}
inline constexpr std::string_view kOpenUrl = "desktop:open_url";        // {url}
inline constexpr std::string_view kAppVersion = "desktop:app_version";  // {}
inline constexpr std::string_view kRestart = "desktop:restart";         // {}

// A desktop service's name and declared arguments, read like every command's (command_args.h).
struct DesktopService {
    std::string_view name;
    std::vector<commands::ArgSpec> args;
};

// Every desktop service, for the routing and the contract test.
const std::vector<DesktopService>& desktop_services();

// Routes one invocation: a desktop service by its exact name, else the core's handler; a name
// that neither takes is answered "Command {} not found". Runs on the GUI thread.
void route_invocation(Desktop& desktop, const CommandHandler& handler, const std::string& name,
                      const nlohmann::json& args, const Responder& responder);

}  // namespace quorvy::platform
