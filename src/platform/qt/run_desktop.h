#pragma once
// The program's desktop: the Qt event loop with the window, the web view, the command bridge,
// the tray and the single-instance hand-off. No Qt type appears here.
#include "app/desktop.h"

namespace quorvy::qt {

// See DesktopRunner. Logging and the command-line scan must already have run: a second start
// hands its arguments over and returns 0 before any window exists.
int run_desktop(int argc, char** argv, DesktopHooks hooks);

}  // namespace quorvy::qt
