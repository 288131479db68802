#pragma once
// Watches one folder, not its sub-folders, for entries created in it (inotify). The handler
// runs on the watch's own thread, once per created entry; it must not block for long.
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>

#include "platform/inotify_loop.h"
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

class FolderWatch : private InotifyLoop::Client {
  public:
    using Handler = std::function<void(const FolderEntryCreated&)>;

    static Result<std::unique_ptr<FolderWatch>, FolderWatchError> start(
        const std::filesystem::path& folder, Handler handler);

    // Stops watching and joins the thread; the handler is not called afterwards.
    ~FolderWatch() override;
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

  private:
    FolderWatch(std::unique_ptr<InotifyLoop> loop, std::filesystem::path folder, Handler handler);
    void on_events(std::span<const InotifyEvent> events, std::stop_token stop) override;

    std::unique_ptr<InotifyLoop> loop_;
    std::filesystem::path folder_;
    Handler handler_;
};

}  // namespace quorvy::platform
