#pragma once
// The program's own updater: asks the update server's latest.json for a newer version, downloads
// its package with progress, checks the package's minisign signature against the configured
// public key, and only then puts it in place of the program file in one rename. Restarting is
// the desktop's.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "services/http_client.h"
#include "services/update/update_config.h"
#include "services/update/update_manifest.h"
#include "utils/result.h"

namespace quorvy {

struct UpdateInfo {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> date;
};

struct UpdateDownloadEvent {
    enum class Kind { Started, Progress, Finished };
    Kind kind = Kind::Started;
    std::optional<std::uint64_t> content_length;  // Started, when the server tells
    std::uint64_t chunk_length = 0;               // Progress
};

using UpdateEventSink = std::function<void(const UpdateDownloadEvent&)>;

// Bounds of one package download: a server that sends without end, or too slowly, is cut off.
struct UpdateDownloadLimits {
    std::uint64_t max_package_bytes = 512ull * 1024 * 1024;
    std::chrono::milliseconds total_time = std::chrono::minutes(30);
};

class Updater {
  public:
    // `program` is the file an installation replaces: the running program.
    Updater(UpdateConfig config, std::string running_version, std::filesystem::path program,
            HttpClientOptions http = default_http_options(), UpdateDownloadLimits limits = {});

    // The update the server offers, or none when its version is not newer than the running one.
    // Remembers the offer for `install`.
    Result<std::optional<UpdateInfo>, std::string> check(std::stop_token stop = {});

    // Downloads the offer of the last check, verifies it and installs it. Events arrive on the
    // calling thread: Started, a Progress per piece, Finished once the download is complete.
    // Nothing is replaced unless the signature holds and the version it vouches for (its trusted
    // comment's "version:" field) is the offered one and newer than the running one, so that an
    // older signed package offered as newer is refused.
    Result<void, std::string> install(const UpdateEventSink& on_event, std::stop_token stop = {});

    static HttpClientOptions default_http_options();

  private:
    Result<void, std::string> check_signed_version(const UpdateManifest& offer) const;

    UpdateConfig config_;
    std::string running_version_;
    std::filesystem::path program_;
    HttpClient http_;
    UpdateDownloadLimits limits_;
    std::mutex mutex_;  // guards offer_ and serialises installations
    std::optional<UpdateManifest> offer_;
    std::mutex install_mutex_;
};

}  // namespace quorvy
