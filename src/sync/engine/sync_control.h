#pragma once
// What the sign-in, settings and window code start or steer of the sync machinery: the
// scheduler, the drive folder structure and the local folder watcher. The sync engine plugs its
// real parts in; until it does, `unavailable_sync_control()` answers every request with a
// failure (and starts nothing), so no caller can mistake a missing part for one that ran.
#include <cstdint>
#include <memory>
#include <string>

#include "utils/result.h"

namespace quorvy {

class SyncControl {
  public:
    virtual ~SyncControl() = default;
    // The scheduler's running flag.
    virtual bool is_scheduler_running() = 0;
    // Starts the scheduler loop unless it runs already.
    virtual void start_scheduler() = 0;
    // One sync run now, waited for; the failure is the sync error's text. It waits: only on the
    // blocking pool (utils/runtime.h).
    virtual Result<void, std::string> manual_sync() = 0;
    // Asks for one sync run and returns at once; the run happens on the sync engine's own
    // thread, and a request made while one is still pending merges into it. The failure says
    // why no run was asked for. Safe on the GUI thread.
    virtual Result<void, std::string> request_sync() = 0;
    // Takes a new interval (0 counts as 1).
    virtual void set_sync_interval(std::uint64_t seconds) = 0;
    // Creates the drive folder's root structure; the failure is the system's error text.
    virtual Result<void, std::string> ensure_drive_structure(const std::string& drive_folder) = 0;
    // Starts the local folder watcher unless it runs already.
    virtual void start_file_watcher() = 0;
    // The program's shutdown: ends the long-lived loops and joins them.
    virtual void shutdown() {}
};

// The stand-in used while the program has no sync engine.
std::shared_ptr<SyncControl> unavailable_sync_control();

inline constexpr const char* kSyncUnavailable = "Sync engine not available";

}  // namespace quorvy
