/*
 * Turns the kernel's creation events for one folder into handler calls. start() makes the loop and
 * adds the watch before any FolderWatch exists, so both failures come back as errors. The
 * constructor then starts the loop's thread, which feeds on_events until the destructor joins it.
 */
#include "platform/folder_watch.h"

#include <sys/inotify.h>

#include <cstring>

namespace quorvy::platform {

Result<std::unique_ptr<FolderWatch>, FolderWatchError> FolderWatch::start(
    const std::filesystem::path& folder, Handler handler) {
    auto loop = InotifyLoop::create();
    if (!loop)
        return make_unexpected(FolderWatchError{FolderWatchFailure::Init, loop.error().reason});
    // IN_ONLYDIR makes the watch fail when the path is not a folder.
    if (auto wd = (*loop)->add_watch(folder, IN_CREATE | IN_ONLYDIR); !wd) {
        return make_unexpected(
            FolderWatchError{FolderWatchFailure::Watch, std::strerror(wd.error())});
    }
    return std::unique_ptr<FolderWatch>(
        new FolderWatch(std::move(*loop), folder, std::move(handler)));
}

FolderWatch::FolderWatch(std::unique_ptr<InotifyLoop> loop, std::filesystem::path folder,
                         Handler handler)
    : loop_(std::move(loop)), folder_(std::move(folder)), handler_(std::move(handler)) {
    // Comes last because the thread may call on_events at once, which reads folder_ and handler_.
    loop_->start(*this);
}

FolderWatch::~FolderWatch() {
    // Members die in reverse order, handler_ before loop_, so the thread is joined here while the
    // handler still exists.
    loop_->stop();
}

void FolderWatch::on_events(std::span<const InotifyEvent> events, std::stop_token) {
    for (const auto& event : events) {
        if ((event.mask & IN_CREATE) == 0 || event.name.empty()) continue;
        const std::string name(event.name);
        handler_(FolderEntryCreated{folder_ / name, name, (event.mask & IN_ISDIR) != 0});
    }
}

}  // namespace quorvy::platform
