#include "lib/shutdown.h"

#include "capture/print_control.h"
#include "services/api_client.h"
#include "sync/drive/cloud_filter.h"
#include "sync/engine/sync_control.h"
#include "sync/locks/file_locks.h"
#include "utils/logger.h"

namespace quorvy {
namespace {

constexpr auto log = target_logger<"quorvy_desktop_lib::lib">;

}  // namespace

bool shutdown_app(Runtime& runtime, AppStateCell& cell, ShellHandlers& handlers,
                  std::chrono::milliseconds bound) {
    log()->info("Shutting down: stopping background tasks");
    const auto started = std::chrono::steady_clock::now();
    const bool ended = runtime.shutdown(bound);
    // The stop request has ended the sync loops' waits and cancelled their calls; join them
    // before anything they use goes away.
    if (const auto state = cell.try_get(); state && state->sync) state->sync->shutdown();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);

    if (const auto state = cell.try_get()) {
        // The print watcher's loops send events: they end before the desktop goes.
        if (state->print_watcher) state->print_watcher->stop_all();
        // Lock monitors send events too.
        if (state->file_locks) state->file_locks->stop_all();
        state->desktop.store(nullptr);
        if (state->api_client) state->api_client->set_app_handle({});
        // The drive's mount goes with the program; the files stay in the folder.
        if (state->cloud_filter) state->cloud_filter->disconnect();
    }
    handlers.attach_desktop(nullptr);

    if (ended) {
        log()->info("Background tasks stopped in {} ms", took.count());
    } else {
        log()->error(
            "Background tasks still running {} ms after the stop request ({} quick, {} "
            "blocking); ending without cleanup",
            took.count(), runtime.quick().running(), runtime.blocking().running());
    }
    return ended;
}

}  // namespace quorvy
