#pragma once
// What the drive tree asks of the sync root: start and stop it, and put placeholders (files and
// folders) into the drive. The program's one CloudFilter implements it; the tree never sees the
// callbacks, the registration or the backend behind them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace quorvy {

class DrivePlaceholders {
  public:
    virtual ~DrivePlaceholders() = default;

    // True when the sync root is connected on return, so that placeholders can be made.
    virtual bool start_sync_root(const std::filesystem::path& root) = 0;
    // Disconnects and unregisters the root; never fails.
    virtual void stop_sync_root(const std::filesystem::path& root) = 0;
    // Called with the root after every start that connected it (a mount, a remount), on the
    // starting thread and outside the start's lock; replaces the listener set before. Setting
    // another waits for a call in progress, so an owner that clears it may then go.
    virtual void set_connected_listener(
        std::function<void(const std::filesystem::path&)> listener) = 0;
    // Logs once per process that legacy stub files stand in for placeholders.
    virtual void warn_cloud_filter_unavailable() = 0;

    // True: a placeholder or a file that is not a stub stands at the path. False: on-demand
    // files are not used for this call (negative size, or no sync root). Else the failure text.
    virtual Result<bool, std::string> ensure_placeholder(const std::filesystem::path& root,
                                                         std::string_view relative_path,
                                                         std::int64_t size,
                                                         std::string_view identity) = 0;
    // A new file placeholder `name` in `parent`, marked in sync and stamped with "now".
    virtual Result<void, std::string> create_placeholder(const std::filesystem::path& parent,
                                                         const std::string& name, std::int64_t size,
                                                         std::string_view identity) = 0;
    // Makes the folder at `relative_path` a placeholder with `identity`, unless it is one
    // already or the root cannot start; failures are logged.
    virtual void convert_folder_to_placeholder(const std::filesystem::path& root,
                                               std::string_view relative_path,
                                               std::string_view identity) = 0;

    // Whether the file at `path` is one of the drive's own entries: a placeholder that still
    // needs its content, or a legacy stub.
    virtual bool is_managed_file(const std::filesystem::path& path) = 0;
};

}  // namespace quorvy
