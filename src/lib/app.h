#pragma once
#include <chrono>
#include <memory>
#include <string>

#include "app/app_paths.h"
#include "app/desktop.h"
#include "utils/clock.h"
#include "utils/result.h"

namespace quorvy {

class Database;

// Logging, then the command-line scan that parks a sign-in result in pending_auth.json.
// False when the log file cannot be opened (the start must end).
bool start_process(int argc, char** argv);

struct StorageState {
    AppPaths paths;
    std::shared_ptr<Database> db;
};

// The first set-up steps: application folders, then the database opened, migrated and seeded,
// stamping times from `clock`.
Result<StorageState, std::string> open_storage(std::shared_ptr<const Clock> clock);

// How long the shutdown waits for running tasks once it has asked them to stop.
inline constexpr std::chrono::seconds kShutdownBound{5};

// The process: start, then the desktop's event loop with the set-up, the window handlers, the
// command dispatcher and the shutdown. The program owns its runtime (pools, clock, stop request)
// and its credential store here and hands them down. Returns the exit status.
int run(int argc, char** argv, const DesktopRunner& desktop);

}  // namespace quorvy
