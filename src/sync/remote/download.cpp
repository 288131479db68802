#include "sync/remote/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include "database/connection.h"
#include "services/api_endpoints.h"
#include "sync/echo_suppression.h"
#include "utils/clock.h"
#include "utils/drive_path.h"
#include "utils/time_format.h"

namespace quorvy {
namespace {

bool present(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

constexpr std::string_view kPartMark = ".quorvy-part-";

bool is_download_part(const std::string& name) {
    const auto mark = name.rfind(kPartMark);
    if (name.empty() || name.front() != '.' || mark == std::string::npos || mark == 0) {
        return false;
    }
    const auto digits = std::string_view(name).substr(mark + kPartMark.size());
    return !digits.empty() &&
           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Writes `bytes` to a new file and flushes it to disk; the failure is the system's text.
Result<void, std::string> write_new(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return make_unexpected(std::string(std::strerror(errno)));
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            const std::string error = std::strerror(errno);
            ::close(fd);
            return make_unexpected(error);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        return make_unexpected(std::string(std::strerror(errno)));
    }
    return {};
}

}  // namespace

std::string download_part_name(const std::string& name) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    return "." + name + std::string(kPartMark) + std::to_string(random() % 1'000'000'000);
}

std::size_t remove_interrupted_downloads(const std::filesystem::path& drive_root,
                                         SystemTime started, EchoSuppression& suppression) {
    namespace fs = std::filesystem;
    const auto started_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count();
    std::size_t removed = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(drive_root, fs::directory_options::skip_permission_denied,
                                        ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!is_download_part(name)) continue;
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        const auto written_ns =
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
        if (written_ns >= started_ns) continue;
        const auto stored = to_stored_path(drive_root, it->path());
        if (!stored) continue;
        ScopedSuppression quiet(suppression, *stored);
        std::error_code gone;
        if (fs::remove(it->path(), gone)) ++removed;
    }
    return removed;
}

std::vector<SyncState> select_download_candidates(std::vector<SyncState> rows,
                                                  const std::filesystem::path& drive_root) {
    std::erase_if(rows, [&](const SyncState& row) {
        if (row.type != "file" || !row.local_path) return true;
        if (!row.is_downloaded) return false;
        return present(to_native_path(drive_root, *row.local_path));
    });
    return rows;
}

Result<void, std::string> remove_stub_companion(const std::filesystem::path& drive_root,
                                                std::string_view local_path) {
    const auto stub = to_native_path(drive_root, std::string(local_path) + ".quorvy");
    if (!present(stub)) return {};
    std::error_code ec;
    std::filesystem::remove(stub, ec);
    if (ec) return make_unexpected("IO error: " + ec.message());
    return {};
}

Result<void, std::string> download_candidate(const DownloadContext& ctx,
                                             const std::filesystem::path& drive_root,
                                             const SyncState& row) {
    const std::string local_path = row.local_path.value_or("");
    auto address = api::get_download_url(ctx.api, row.id);
    if (!address)
        return make_unexpected("Failed to get download URL: " + address.error().to_string());
    auto body = ctx.transfer.download(address->url);
    if (!body) {
        switch (body.error().kind) {
            case TransferFailure::Status:
                return make_unexpected("Download returned status: " + body.error().text());
            case TransferFailure::ReadBody:
                return make_unexpected("Failed to read response: " + body.error().text());
            default:
                return make_unexpected("Download failed: " + body.error().text());
        }
    }

    const auto target = to_native_path(drive_root, local_path);
    const std::string temp_name = download_part_name(target.filename().string());
    const auto temp = target.parent_path() / temp_name;
    const auto temp_relative = to_stored_path(drive_root, temp).value_or(local_path);
    Result<void, std::string> written;
    {
        ScopedSuppression target_quiet(ctx.suppression, local_path);
        ScopedSuppression temp_quiet(ctx.suppression, temp_relative);
        std::error_code ignored;
        std::filesystem::create_directories(target.parent_path(), ignored);
        written = write_new(temp, *body);
        if (written) {
            std::error_code ec;
            std::filesystem::rename(temp, target, ec);
            if (ec) written = make_unexpected(ec.message());
        }
        if (!written) {
            std::error_code cleanup;
            std::filesystem::remove(temp, cleanup);
        } else {
            (void)remove_stub_companion(drive_root, local_path);
        }
    }
    if (!written) return make_unexpected("Failed to write file: " + written.error());

    const std::string now = format_cursor_time(ctx.clock.now());
    (void)ctx.db.update_sync_state(row.id, [&](SyncState& state) {
        state.is_downloaded = true;
        state.sync_status = "synced";
        state.last_synced_at = now;
    });
    auto uploads = ctx.db.count_completed_uploads(row.id);
    if (!uploads || *uploads == 0) {
        auto entry = ctx.db.enqueue_change("download", "file", row.id, local_path, std::nullopt);
        if (entry) (void)ctx.db.set_change_result(*entry, "completed", std::nullopt);
    }
    return {};
}

}  // namespace quorvy
