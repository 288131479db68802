#pragma once
// The opener over xdg-open: one argument, never a shell string.
#include <chrono>
#include <memory>
#include <string>

#include "utils/clock.h"
#include "utils/result.h"

namespace quorvy::platform {

// A file URL for an absolute path: "file://" and the path with every byte outside the
// unreserved set and "/" percent-encoded.
std::string file_url(const std::string& absolute_path);

// Hands http(s) addresses, existing directories and files to the user's default programs.
class XdgOpener {
  public:
    // `launcher` is the program handed the URL (looked up on PATH). open_file waits for it on
    // `clock` (null: the system clock) at most `launch_bound`.
    explicit XdgOpener(std::string launcher = "xdg-open",
                       std::shared_ptr<const Clock> clock = nullptr,
                       SteadyDuration launch_bound = std::chrono::seconds(5));
    Result<void, std::string> open_url(const std::string& url);
    Result<void, std::string> open_directory(const std::string& path);
    // Only an existing regular file. Waits for the launcher, which ends once it has started the
    // file's program: an exit status other than 0 is the error "Launcher {} failed with {}"
    // (its command line and status). A launcher still running at the bound (one that runs the
    // program in the foreground) counts as started.
    Result<void, std::string> open_file(const std::string& path);

  private:
    std::string launcher_;
    std::shared_ptr<const Clock> clock_;
    SteadyDuration launch_bound_;
};

}  // namespace quorvy::platform
