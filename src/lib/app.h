#pragma once

namespace quorvy {

// The process: logging, the command-line scan, the set-up, the event loop. Returns the exit status.
int run(int argc, char** argv);

}  // namespace quorvy
