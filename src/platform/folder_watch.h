#pragma once
// Watches one folder, not its sub-folders, for entries created in it (inotify). The handler
// runs on the watch's own thread, once per created entry; it must not block for long.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "utils/result.h"

namespace quorvy::platform {

struct FolderEntryCreated {
    std::filesystem::path path;  // the folder joined with the entry's name
    std::string name;            // the entry's name as bytes
    bool is_directory = false;
};

enum class FolderWatchFailure { Init, Watch };

struct FolderWatchError {
    FolderWatchFailure kind;
    std::string reason;  // the system's text
};

class FolderWatch {
  public:
    using Handler = std::function<void(const FolderEntryCreated&)>;

    static Result<std::unique_ptr<FolderWatch>, FolderWatchError> start(
        const std::filesystem::path& folder, Handler handler);

    // Stops watching and joins the thread; the handler is not called afterwards.
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

  private:
    FolderWatch(int inotify_fd, int wake_fd, std::filesystem::path folder, Handler handler);
    void run(std::stop_token stop);

    int inotify_fd_;
    int wake_fd_;
    std::filesystem::path folder_;
    Handler handler_;
    std::jthread thread_;
};

}  // namespace quorvy::platform
