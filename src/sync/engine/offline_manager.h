#pragma once
// Whether the service can be reached: the heartbeat before every sync run, and the network
// status it leaves behind.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string_view>

namespace quorvy {

class ApiClient;

enum class NetworkStatus { Online, Offline };

// "Online" or "Offline".
std::string_view network_status_text(NetworkStatus status);

inline constexpr std::chrono::milliseconds kHeartbeatLimit = std::chrono::seconds(5);

class OfflineManager {
  public:
    // `queue_dir` is the offline-queue folder, kept for the application state; nothing in it is
    // read or written.
    explicit OfflineManager(std::filesystem::path queue_dir = {});

    const std::filesystem::path& queue_dir() const { return queue_dir_; }
    NetworkStatus network_status() const;
    // Logs "Network status changed: {} -> {}" when the value changes.
    void set_network_status(NetworkStatus status);

    // POSTs the heartbeat, given at most `limit` (refresh and resend included). Any answer,
    // and any failure but a network one, means online; a network failure or the limit passing
    // means offline. The network status is set either way.
    bool check_connectivity(ApiClient& api, std::chrono::milliseconds limit = kHeartbeatLimit);

  private:
    std::filesystem::path queue_dir_;
    mutable std::mutex mutex_;
    NetworkStatus status_ = NetworkStatus::Online;
};

}  // namespace quorvy
