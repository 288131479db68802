#pragma once
// The opener over xdg-open: one argument, never a shell string.
#include <string>

#include "utils/result.h"

namespace quorvy::platform {

// A file URL for an absolute path: "file://" and the path with every byte outside the
// unreserved set and "/" percent-encoded.
std::string file_url(const std::string& absolute_path);

// Hands http(s) addresses, existing directories and files to the user's default programs.
class XdgOpener {
  public:
    // `launcher` is the program handed the URL (looked up on PATH).
    explicit XdgOpener(std::string launcher = "xdg-open");
    Result<void, std::string> open_url(const std::string& url);
    Result<void, std::string> open_directory(const std::string& path);
    // Only an existing regular file; returns once the launcher was started.
    Result<void, std::string> open_file(const std::string& path);

  private:
    std::string launcher_;
};

}  // namespace quorvy::platform
