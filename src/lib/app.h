#pragma once
#include <memory>
#include <string>

#include "app/app_paths.h"
#include "app/desktop.h"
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

// The first set-up steps: application folders, then the database opened, migrated and seeded.
Result<StorageState, std::string> open_storage();

// The process: start, then the desktop's event loop with the set-up, the window handlers and the
// command dispatcher. Returns the exit status.
int run(int argc, char** argv, const DesktopRunner& desktop);

}  // namespace quorvy
