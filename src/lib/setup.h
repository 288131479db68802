#pragma once
// The set-up sequence: runs once on the GUI thread when the event loop is ready and the window
// exists. Builds AppState, stores it in the cell (which releases the commands waiting for it),
// creates the tray and registers the deep-link scheme with its listener.
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/desktop.h"
#include "lib/window_events.h"
#include "utils/runtime.h"

namespace quorvy {

class SecretStore;

// What the program owns and hands to the set-up.
struct ProgramParts {
    std::shared_ptr<Runtime> runtime;
    // Where the session's credentials live.
    std::shared_ptr<SecretStore> secrets;
};

// An error text ends the program.
std::optional<std::string> setup_app(Desktop& desktop, AppStateCell& cell, ShellHandlers& handlers,
                                     const ProgramParts& parts);

}  // namespace quorvy
