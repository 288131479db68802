#pragma once
// The opener over xdg-open: one argument, never a shell string.
#include <string>

#include "lib/desktop.h"

namespace quorvy::platform {

// A file URL for an absolute path: "file://" and the path with every byte outside the
// unreserved set and "/" percent-encoded.
std::string file_url(const std::string& absolute_path);

class XdgOpener : public Opener {
  public:
    // `launcher` is the program handed the URL (looked up on PATH).
    explicit XdgOpener(std::string launcher = "xdg-open");
    Result<void, std::string> open_url(const std::string& url) override;
    Result<void, std::string> open_directory(const std::string& path) override;

  private:
    std::string launcher_;
};

}  // namespace quorvy::platform
