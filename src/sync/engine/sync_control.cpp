/*
 * Supplies a SyncControl that starts nothing: calls able to report failure return
 * kSyncUnavailable, while the start calls can only log it as a warning.
 */
#include "sync/engine/sync_control.h"

#include "utils/logger.h"

namespace quorvy {
namespace {

// The inherited shutdown, which does nothing, is enough here because no thread is ever created.
class UnavailableSyncControl final : public SyncControl {
  public:
    bool is_scheduler_running() override { return false; }
    void start_scheduler() override {
        log()->warn("Sync scheduler not started: {}", kSyncUnavailable);
    }
    Result<void, std::string> manual_sync() override {
        return make_unexpected(std::string(kSyncUnavailable));
    }
    Result<void, std::string> request_sync() override {
        return make_unexpected(std::string(kSyncUnavailable));
    }
    // The value is dropped, since there is no scheduler to apply it to.
    void set_sync_interval(std::uint64_t) override {}
    Result<void, std::string> ensure_drive_structure(const std::string&) override {
        return make_unexpected(std::string(kSyncUnavailable));
    }
    void start_file_watcher() override {
        log()->warn("File watcher not started: {}", kSyncUnavailable);
    }

  private:
    static constexpr auto log = target_logger<"quorvy_desktop_lib::sync">;
};

}  // namespace

std::shared_ptr<SyncControl> unavailable_sync_control() {
    return std::make_shared<UnavailableSyncControl>();
}

}  // namespace quorvy
