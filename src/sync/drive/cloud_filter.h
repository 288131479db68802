#pragma once
// The drive folder as a sync root of the Cloud Files layer, one object per program: registration
// and connection for the life of the process, the four provider callbacks (hydration of
// placeholders through the download endpoint, and the guard that keeps the protected contact and
// company folders from being deleted or renamed), and the placeholder operations with the
// migration of legacy stubs. The drive tree reaches it through DrivePlaceholders; the engine, the
// file commands and the callbacks use it whole. Over a backend without on-demand files every
// start answers false at once and the callers write legacy stubs instead.
// Every text it logs begins with "cloud_filter: ".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cloud_files/cloud_files.h"
#include "sync/drive/drive_placeholders.h"
#include "sync/echo_suppression.h"
#include "utils/clock.h"
#include "utils/result.h"

namespace quorvy {

class ApiClient;
class Database;

// What the callbacks need; set once by the set-up sequence, never replaced.
struct CloudFilterContext {
    std::shared_ptr<ApiClient> api_client;
    std::shared_ptr<Database> db;
};

struct CloudFilterSettings {
    std::string sync_root_id = "Quorvy!Default!Account";
    std::string display_name = "Quorvy Drive";
    std::string provider_name = "Quorvy";
    std::string provider_version = "1.0";
    std::string provider_id = "{3F29A6B4-0000-4000-8000-000000000001}";
    // Where the drive icon is written ("QuorvyDrive.ico" inside); empty: no icon.
    std::filesystem::path icon_folder;
    int connect_attempts = 5;
    std::chrono::milliseconds connect_retry_delay{400};
    std::chrono::milliseconds recovery_delay{300};
    // After a failed start, further starts of the same root answer false at once for this long.
    std::chrono::milliseconds failed_start_cooldown{std::chrono::seconds(60)};
    std::chrono::milliseconds keep_alive_period{std::chrono::seconds(10)};
    std::size_t transfer_chunk = 1024 * 1024;
    // Hydration downloads: connect limit, and the longest wait for data.
    std::chrono::milliseconds download_connect_timeout{std::chrono::seconds(20)};
    std::chrono::milliseconds download_read_timeout{std::chrono::seconds(120)};
    // "Now" for placeholder times, the hydration's row stamp and the cool-down of a failed
    // start, and the waits between connect attempts and of the hydration's keep-alive; null:
    // the system clock.
    std::shared_ptr<const Clock> clock;
    // The program's stop request: hydration downloads in progress end with it.
    std::stop_token stop;
};

class CloudFilter final : public DrivePlaceholders {
  public:
    // `suppression` is the registry the program's own drive writes go through (and that the
    // guard asks); it outlives this object.
    CloudFilter(std::shared_ptr<cloud_files::CloudFiles> backend, CloudFilterSettings settings,
                EchoSuppression& suppression);
    // Disconnects a live connection (the registration stays).
    ~CloudFilter() override;
    // The same at quit: the mount goes, the folder and its registration stay.
    void disconnect();
    CloudFilter(const CloudFilter&) = delete;
    CloudFilter& operator=(const CloudFilter&) = delete;

    // False (and nothing changes) when a context was set before.
    bool set_context(CloudFilterContext context);
    bool has_context() const;

    // ---- sync root ----
    // True when the sync root is connected on return. Idempotent and cheap once connected; may
    // block for seconds otherwise. A failed start is remembered: later starts of the same root
    // answer false at once until the cool-down has passed or the root was stopped.
    bool start_sync_root(const std::filesystem::path& root) override;
    // Disconnects and unregisters; never fails. Serialised with starts.
    void stop_sync_root(const std::filesystem::path& root) override;
    void set_connected_listener(
        std::function<void(const std::filesystem::path&)> listener) override;
    bool is_connected() const { return connected_.load(); }
    // The root as the callbacks compare it: "\" separators, lower case, no trailing "\".
    std::string registered_root_key() const;
    // The icon file's path when it exists or was written.
    std::optional<std::filesystem::path> write_drive_icon();
    // Where on-demand files work on this machine at all.
    bool is_on_demand_supported() const { return backend_->is_available(); }

    // ---- callbacks (run on the backend's threads) ----
    void on_fetch_data(const cloud_files::CallbackInfo& info,
                       const cloud_files::FetchDataParams& params);
    void on_cancel_fetch_data(const cloud_files::CallbackInfo& info,
                              const cloud_files::FetchDataParams& params);
    void on_notify_delete(const cloud_files::CallbackInfo& info,
                          const cloud_files::NotifyDeleteParams& params);
    void on_notify_rename(const cloud_files::CallbackInfo& info,
                          const cloud_files::NotifyRenameParams& params);
    // The drive-relative key of a callback's item, or none outside the registered root.
    std::optional<std::string> callback_relative_path(const std::filesystem::path& full) const;
    // Takes the protected folders whose deletion was refused since the last call.
    std::vector<std::string> take_vetoed_folder_deletes();

    // ---- placeholders (contracts in DrivePlaceholders) ----
    Result<bool, std::string> ensure_placeholder(const std::filesystem::path& root,
                                                 std::string_view relative_path, std::int64_t size,
                                                 std::string_view identity) override;
    Result<void, std::string> create_placeholder(const std::filesystem::path& parent,
                                                 const std::string& name, std::int64_t size,
                                                 std::string_view identity) override;
    void convert_folder_to_placeholder(const std::filesystem::path& root,
                                       std::string_view relative_path,
                                       std::string_view identity) override;
    bool is_managed_file(const std::filesystem::path& path) override;
    // Replaces the legacy stubs of files that are not downloaded by placeholders.
    void migrate_legacy_stubs(const std::filesystem::path& root, Database& db);
    void warn_cloud_filter_unavailable() override;

    cloud_files::CloudFiles& backend() { return *backend_; }

  private:
    cloud_files::SyncRootRegistration registration_for(const std::filesystem::path& root,
                                                       const std::filesystem::path& icon) const;
    bool register_shell_provider(const std::filesystem::path& root,
                                 const std::filesystem::path& icon);
    void register_sync_root(const std::filesystem::path& root, cloud_files::RegisterMode mode);
    Result<cloud_files::ConnectionKey, std::string> connect_sync_root(
        const std::filesystem::path& root);
    bool start_locked(const std::filesystem::path& root);
    // Waits between start attempts; the program's stop cuts it short.
    void pause(std::chrono::milliseconds duration) const;
    SystemTime wall_now() const;

    // The pre-signed address of a file's content.
    Result<std::string, std::string> download_address(const std::string& file_id);
    Result<std::uint64_t, std::string> hydrate(const cloud_files::CallbackInfo& info,
                                               const std::string& file_id,
                                               std::atomic<std::int64_t>& transferred);
    // Whether the folder a delete or rename asks about (`key`: its callback_relative_path) is
    // one the guard keeps as it is.
    bool is_guarded_folder(const cloud_files::CallbackInfo& info, const std::string& key);
    void guard(const cloud_files::CallbackInfo& info, bool is_directory, bool is_delete);

    std::shared_ptr<cloud_files::CloudFiles> backend_;
    CloudFilterSettings settings_;
    EchoSuppression& suppression_;

    mutable std::mutex context_mutex_;
    std::optional<CloudFilterContext> context_;

    std::mutex start_mutex_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> fallback_warned_{false};
    mutable std::mutex root_key_mutex_;
    std::string root_key_;
    std::mutex connection_mutex_;
    cloud_files::ConnectionKey connection_key_ = 0;
    // The root and time of the last failed start, for the cool-down.
    std::optional<std::pair<std::string, SteadyTime>> failed_start_;

    // Held while the listener runs, so that replacing it waits for a call in progress.
    std::mutex listener_mutex_;
    std::function<void(const std::filesystem::path&)> connected_listener_;

    std::mutex vetoed_mutex_;
    std::vector<std::string> vetoed_folder_deletes_;
};

// Whether a drive-relative key (lower case, "\" separators) names Contacts or Companies or a
// folder directly inside one of them: the places the guard keeps. It refuses there only what
// the program made (a placeholder, the root containers, a folder with a category row) and only
// while the program itself is not changing it.
bool is_protected_user_folder(std::string_view relative_key);

}  // namespace quorvy
