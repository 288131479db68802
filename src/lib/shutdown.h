#pragma once
// The one shutdown, run on the GUI thread once the event loop has ended and before any desktop
// object is destroyed: the runtime stops taking work (commands arriving from now on are answered
// with shutting_down_text), requests stop (transfers in progress are cancelled through it) and
// waits up to `bound` for the running tasks; then the ports are cleared (AppState::desktop, the
// API client's event emitter, the window handlers' desktop), so that a late caller finds no
// desktop rather than a destroyed one.
#include <chrono>

#include "app/app_state.h"
#include "lib/window_events.h"
#include "utils/runtime.h"

namespace quorvy {

// True when every task ended within `bound`; false means some still run, and the caller must
// end the process without destroying what they may use.
bool shutdown_app(Runtime& runtime, AppStateCell& cell, ShellHandlers& handlers,
                  std::chrono::milliseconds bound);

}  // namespace quorvy
