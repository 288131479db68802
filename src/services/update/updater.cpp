/*
 * Finds, downloads and installs a newer build of the program. `check` fetches the manifest and
 * stores a newer version in `offer_`; `install` copies that offer, streams its package into a
 * hidden temporary file beside the program, verifies it, and renames it over the program. `check`
 * must therefore have found an update before `install` can do anything. `mutex_` is held only
 * briefly around `offer_`, never during a transfer, while `install_mutex_` is held for a whole
 * installation. Each failure comes back as a text, and the temporary file is removed on the way
 * out.
 */
#include "services/update/updater.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "services/update/minisign.h"
#include "services/update/version.h"
#include "services/url_policy.h"
#include "utils/logger.h"

namespace quorvy {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNoPublicKey = "No valid update public key is configured";

constexpr auto log = target_logger<"quorvy_desktop_lib::services::updater">;

std::string http_failure_text(const HttpError& error) {
    return error.description.empty() ? std::string(to_string(error.kind)) : error.description;
}

// A file beside the program, removed again unless it was put in the program's place.
class TempFile {
  public:
    // The file sits in the program's own directory because `rename` cannot cross filesystems.
    // `mkstemp` overwrites the six X's in `pattern` with the name it chose, so `path_` is copied
    // only afterwards, and stays empty on failure so that the destructor unlinks nothing.
    explicit TempFile(const std::filesystem::path& beside) {
        std::string pattern =
            (beside.parent_path() / ("." + beside.filename().string() + ".update-XXXXXX")).string();
        fd_ = ::mkstemp(pattern.data());
        if (fd_ >= 0) path_ = pattern;
    }
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty() && !kept_) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }
    // `::write` may take only part of a piece: if 4096 of 10000 bytes are accepted, the loop goes
    // round again with the remaining 5904. An interrupted call is retried, and an empty piece
    // succeeds without a system call.
    bool write(std::string_view piece) {
        while (!piece.empty()) {
            const auto n = ::write(fd_, piece.data(), piece.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            piece.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // `mkstemp` creates the file readable and writable by its owner only, so the mode must be set
    // before it can run as a program. The `fsync` puts the contents on disk before the rename
    // makes them visible under the program's name. No `write` may follow, as the descriptor is
    // gone.
    bool finish(mode_t mode) {
        const bool done = ::fchmod(fd_, mode) == 0 && ::fsync(fd_) == 0;
        ::close(fd_);
        // Keeps the destructor from closing the same descriptor number a second time, when it
        // could already belong to another open file.
        fd_ = -1;
        return done;
    }
    void keep() { kept_ = true; }

  private:
    int fd_ = -1;
    std::string path_;
    bool kept_ = false;
};

}  // namespace

// The signature covers the trusted comment, so its version is the publisher's word; the
// manifest's is not.
Result<void, std::string> Updater::check_signed_version(const UpdateManifest& offer) const {
    // Call this only after the package's signature has been verified; until then the trusted
    // comment proves nothing. Offer 0.3.0 with a comment naming 0.2.0 fails the equality test.
    // Offer 0.2.0 with a matching comment passes that one, but fails the next when 0.3.0 is
    // running.
    const auto signature = parse_minisign_signature(offer.signature);
    const auto version =
        signature ? signed_version(signature->trusted_comment) : std::optional<std::string>();
    if (!version) return make_unexpected(std::string("The update's signature names no version"));
    const auto signed_release = parse_release_version(*version);
    const auto offered_release = parse_release_version(offer.version);
    // The parsed versions are compared, not the texts, so "v0.2.0" in the comment matches "0.2.0"
    // in the manifest.
    if (!signed_release || !offered_release ||
        compare_versions(*signed_release, *offered_release) != 0) {
        return make_unexpected(fmt::format("The update's signature is for version {}, not {}",
                                           *version, offer.version));
    }
    if (!is_newer_version(*version, running_version_)) {
        return make_unexpected(fmt::format("The update's version {} is not newer than {}", *version,
                                           running_version_));
    }
    return {};
}

// Sets no total limit, since the two requests differ: `check` allows 30 seconds and `install` uses
// `limits_.total_time`.
HttpClientOptions Updater::default_http_options() {
    HttpClientOptions options;
    options.connect_timeout = 15s;
    options.read_timeout = 60s;
    return options;
}

Updater::Updater(UpdateConfig config, std::string running_version, std::filesystem::path program,
                 HttpClientOptions http, UpdateDownloadLimits limits)
    : config_(std::move(config)),
      running_version_(std::move(running_version)),
      program_(std::move(program)),
      http_(std::move(http)),
      limits_(limits) {}

Result<std::optional<UpdateInfo>, std::string> Updater::check(std::stop_token stop) {
    // An update that could never be verified is not offered.
    if (!parse_minisign_public_key(config_.public_key)) {
        return make_unexpected(std::string(kNoPublicKey));
    }
    HttpRequest request;
    request.url = config_.endpoint;
    request.total_timeout = 30s;
    request.stop = std::move(stop);
    request.headers = {{"Accept", "application/json"}};
    auto answer = http_.send(request);
    if (!answer) {
        return make_unexpected(
            fmt::format("Failed to check for updates: {}", http_failure_text(answer.error())));
    }
    // The earlier offer is dropped too, so `install` cannot fetch a release that has been
    // withdrawn. The failure returns, by contrast, leave `offer_` as it was.
    if (answer->status == 204 || answer->status == 404) {
        // No release published.
        std::lock_guard lock(mutex_);
        offer_.reset();
        return std::optional<UpdateInfo>{};
    }
    if (!answer->is_success()) {
        return make_unexpected(
            fmt::format("Failed to check for updates: {}", answer->status_text()));
    }
    auto manifest = parse_update_manifest(answer->body, kUpdatePlatform);
    if (!manifest) return make_unexpected(manifest.error());
    // Tested apart from the comparison below, because `is_newer_version` answers false for an
    // unreadable version and the error would pass as "no update".
    if (!parse_release_version(manifest->version)) {
        return make_unexpected(fmt::format("Invalid version: {}", manifest->version));
    }
    std::lock_guard lock(mutex_);
    if (!is_newer_version(manifest->version, running_version_)) {
        log()->info("No update: the server offers {}, running {}", manifest->version,
                    running_version_);
        offer_.reset();
        return std::optional<UpdateInfo>{};
    }
    log()->info("Update available: {} (running {})", manifest->version, running_version_);
    offer_ = *manifest;
    return std::optional<UpdateInfo>{
        UpdateInfo{manifest->version, manifest->notes, manifest->pub_date}};
}

Result<void, std::string> Updater::install(const UpdateEventSink& on_event, std::stop_token stop) {
    // A second caller is turned away at once instead of waiting for the first download to end.
    std::unique_lock serial(install_mutex_, std::try_to_lock);
    if (!serial.owns_lock())
        return make_unexpected(std::string("An update is already being installed"));
    std::optional<UpdateManifest> offer;
    {
        std::lock_guard lock(mutex_);
        // Works on a copy, so a `check` during the download can replace `offer_` without changing
        // the address or signature used here.
        offer = offer_;
    }
    if (!offer) return make_unexpected(std::string("No update to install"));
    auto key = parse_minisign_public_key(config_.public_key);
    if (!key) return make_unexpected(std::string(kNoPublicKey));
    // The address comes from the manifest, so it must pass the https-or-loopback rule before a
    // file is created or a request sent.
    if (auto allowed = check_url_policy(offer->url); !allowed) {
        return make_unexpected(fmt::format("Update address refused: {}", allowed.error()));
    }

    TempFile temp(program_);
    if (!temp.ok()) {
        return make_unexpected(
            fmt::format("Cannot write beside {}: {}", program_.string(), std::strerror(errno)));
    }
    // The size arrives with the first progress report, which follows the first piece: pieces
    // received before it are reported right after Started.
    bool started = false;
    bool write_failed = false;
    bool too_large = false;
    std::uint64_t received = 0;
    std::uint64_t held_back = 0;
    // Sends Started once, then the bytes that came before it. If pieces of 100 and 50 bytes arrive
    // before the first report with a total of 1000, the sink gets Started(1000) and Progress(150);
    // a later piece of 70 gives Progress(70), and the sum stays equal to `received`. A total of 0
    // means the size is unknown.
    const auto start = [&](std::uint64_t total) {
        if (started) return;
        started = true;
        on_event({UpdateDownloadEvent::Kind::Started,
                  total > 0 ? std::optional<std::uint64_t>(total) : std::nullopt, 0});
        if (held_back > 0) on_event({UpdateDownloadEvent::Kind::Progress, std::nullopt, held_back});
        held_back = 0;
    };
    HttpRequest request;
    request.url = offer->url;
    request.stop = std::move(stop);
    request.total_timeout = limits_.total_time;
    request.progress = [&](std::uint64_t done, std::uint64_t total) {
        if (done > 0) start(total);
    };
    request.sink = [&](std::string_view piece) {
        // Counted before writing, so the file never grows past the limit; a package of exactly
        // `max_package_bytes` is still accepted. Returning false ends the transfer, and the flag
        // lets the error branch below name the real reason instead of a general download failure.
        received += piece.size();
        if (received > limits_.max_package_bytes) {
            too_large = true;
            return false;
        }
        if (!temp.write(piece)) {
            write_failed = true;
            return false;
        }
        if (started) {
            on_event({UpdateDownloadEvent::Kind::Progress, std::nullopt, piece.size()});
        } else {
            held_back += piece.size();
        }
        return true;
    };
    auto answer = http_.send(request);
    if (!answer) {
        if (too_large) {
            return make_unexpected(
                fmt::format("Failed to download the update: the package is "
                            "larger than {} bytes",
                            limits_.max_package_bytes));
        }
        if (write_failed) {
            return make_unexpected(
                fmt::format("Failed to save the update: {}", std::strerror(errno)));
        }
        return make_unexpected(
            fmt::format("Failed to download the update: {}", http_failure_text(answer.error())));
    }
    if (!answer->is_success()) {
        return make_unexpected(
            fmt::format("Failed to download the update: {}", answer->status_text()));
    }
    // Covers a download for which no progress report came, so that Started still precedes
    // Finished; otherwise it does nothing.
    start(0);
    on_event({UpdateDownloadEvent::Kind::Finished, std::nullopt, 0});

    // Must come before the verification, which reads the file by its path, and before the rename.
    if (!temp.finish(0755)) {
        return make_unexpected(fmt::format("Failed to save the update: {}", std::strerror(errno)));
    }
    if (auto verified = verify_minisign_file(temp.path(), offer->signature, *key); !verified) {
        log()->error("Update {} refused: {}", offer->version, verified.error());
        return make_unexpected(verified.error());
    }
    if (auto vouched = check_signed_version(*offer); !vouched) {
        log()->error("Update {} refused: {}", offer->version, vouched.error());
        return make_unexpected(vouched.error());
    }
    // The name switches from the old file to the new one in a single step, so there is no moment
    // without a program file. The running process keeps using the old file's contents.
    if (::rename(temp.path().c_str(), program_.c_str()) != 0) {
        return make_unexpected(
            fmt::format("Failed to install the update: {}", std::strerror(errno)));
    }
    // After the rename the temporary name is no longer ours, so the destructor must not unlink it.
    temp.keep();
    log()->info("Installed update {} at {}", offer->version, program_.string());
    std::lock_guard lock(mutex_);
    offer_.reset();
    return {};
}

}  // namespace quorvy
