#pragma once
// Starting helper programs with an argument vector (never a shell string).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/clock.h"
#include "utils/result.h"

namespace quorvy::platform {

// Starts argv[0] (looked up on PATH) and waits for it; its exit status, or the system's error
// text when it could not be started.
Result<int, std::string> run_program(const std::vector<std::string>& argv);

// Starts argv[0] (looked up on PATH) and waits for it on `clock` at most `bound`: its exit
// status, none when it still runs then (a background thread reaps it later), or the system's
// error text when it could not be started.
Result<std::optional<int>, std::string> run_program_within(const std::vector<std::string>& argv,
                                                           std::shared_ptr<const Clock> clock,
                                                           SteadyDuration bound);

// Starts argv[0] (looked up on PATH) without waiting; a background thread reaps it.
Result<void, std::string> spawn_detached(const std::vector<std::string>& argv);

// The running program's own path (from /proc/self/exe).
Result<std::string, std::string> current_program_path();

}  // namespace quorvy::platform
