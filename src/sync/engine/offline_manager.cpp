/*
 * Sends a heartbeat, judges from the kind of failure whether the service is reachable, and stores
 * the answer as the network status. The mutex guards that status alone and is not held during the
 * request.
 */
#include "sync/engine/offline_manager.h"

#include "services/api_endpoints.h"
#include "utils/logger.h"

namespace quorvy {
namespace {

constexpr auto log = target_logger<"quorvy_desktop_lib::sync::offline_manager">;

}  // namespace

std::string_view network_status_text(NetworkStatus status) {
    return status == NetworkStatus::Online ? "Online" : "Offline";
}

OfflineManager::OfflineManager(std::filesystem::path queue_dir)
    : queue_dir_(std::move(queue_dir)) {}

NetworkStatus OfflineManager::network_status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

void OfflineManager::set_network_status(NetworkStatus status) {
    // One lock covers the comparison, the log line and the store, so the logged old value is the
    // one replaced.
    std::lock_guard lock(mutex_);
    if (status_ != status) {
        log()->info("Network status changed: {} -> {}", network_status_text(status_),
                    network_status_text(status));
    }
    status_ = status;
}

bool OfflineManager::check_connectivity(ApiClient& api, std::chrono::milliseconds limit) {
    CallOptions call;
    call.deadline = std::chrono::steady_clock::now() + limit;
    auto answer = api::post_heartbeat(api, call);
    bool online = true;
    // Other kinds of error leave `online` true.
    if (!answer && answer.error().kind() == ApiError::Kind::Network) {
        online = false;
        // The request's own limit is the time left rounded down, so it can end a moment before
        // the deadline.
        if (std::chrono::steady_clock::now() + std::chrono::milliseconds(20) >= *call.deadline) {
            // With a limit of 5000 ms, a failure seen at 4980 ms or later is logged as a timeout,
            // an earlier one as a network error.
            log()->info("Connectivity check failed (timeout)");
        } else {
            log()->info("Connectivity check failed (network error)");
        }
    }
    set_network_status(online ? NetworkStatus::Online : NetworkStatus::Offline);
    return online;
}

}  // namespace quorvy
