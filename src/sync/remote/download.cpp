/*
 * Brings file contents from the server onto the local drive and clears away what unfinished writes
 * left behind. Candidate rows are picked first; each one is then fetched whole into memory,
 * written through a temporary file beside its target, and recorded in the database. Network steps
 * come before the first change on disk, so a failed fetch leaves the drive as it was. Changes made
 * under the drive root are wrapped in echo suppression where the watcher could otherwise take them
 * for the user's edits.
 */
#include "sync/remote/download.h"

#include <sys/stat.h>

#include <system_error>

#include "database/connection.h"
#include "platform/file_ops.h"
#include "services/api_endpoints.h"
#include "sync/drive/cloud_filter.h"
#include "sync/echo_suppression.h"
#include "utils/clock.h"
#include "utils/drive_path.h"
#include "utils/logger.h"
#include "utils/time_format.h"

namespace quorvy {
namespace {

// A download's lines go under the file commands' target, where its other lines are.
constexpr auto log = target_logger<"quorvy_desktop_lib::commands::file_commands">;

// Looks at the entry itself, not at what a link points to, so a dangling link still counts as
// present.
bool present(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace

// Walks the whole tree and deletes a file only when its name, type and age all fit. A root that
// cannot be opened gives 0, and an error during the walk ends it with the count reached so far.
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
        if (!is_temporary_name(name)) continue;
        struct stat info {};
        // lstat does not follow links, so a link or folder that happens to carry a temporary name
        // is left alone.
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        // Both times are compared as whole nanoseconds since the epoch: 1 s and 500 ns become
        // 1'000'000'500. A file written exactly at the start time is kept.
        const auto written_ns =
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
        if (written_ns >= started_ns) continue;
        // Suppression is keyed by the stored form of the path, so an entry without one is skipped
        // rather than deleted unsuppressed.
        const auto stored = to_stored_path(drive_root, it->path());
        if (!stored) continue;
        ScopedSuppression quiet(suppression, *stored);
        std::error_code gone;
        // Counts real deletions only; a file that is already gone or cannot be removed adds
        // nothing and does not stop the walk.
        if (fs::remove(it->path(), gone)) ++removed;
    }
    return removed;
}

std::vector<SyncState> select_download_candidates(std::vector<SyncState> rows,
                                                  const std::filesystem::path& drive_root) {
    // True drops the row. A row not marked downloaded stays without a look at the disk, even if a
    // placeholder lies there; one marked downloaded stays only when its file has vanished.
    std::erase_if(rows, [&](const SyncState& row) {
        if (row.type != "file" || !row.local_path) return true;
        if (!row.is_downloaded) return false;
        return present(to_native_path(drive_root, *row.local_path));
    });
    return rows;
}

Result<void, std::string> remove_stub_companion(const std::filesystem::path& drive_root,
                                                std::string_view local_path) {
    // The extension is appended, not swapped: "a.pdf" has the companion "a.pdf.quorvy".
    const auto stub = to_native_path(drive_root, std::string(local_path) + ".quorvy");
    if (!present(stub)) return {};
    std::error_code ec;
    std::filesystem::remove(stub, ec);
    if (ec) return make_unexpected("IO error: " + ec.message());
    return {};
}

Result<std::size_t, DownloadFailure> download_into_drive(const DownloadContext& ctx,
                                                         const std::filesystem::path& drive_root,
                                                         std::string_view file_id,
                                                         std::string_view local_path) {
    using Kind = DownloadFailure::Kind;
    auto address = api::get_download_url(ctx.api, file_id);
    if (!address)
        return make_unexpected(DownloadFailure{Kind::Address, address.error().to_string()});
    auto body = ctx.transfer.download(address->url);
    if (!body) {
        const Kind kind = body.error().kind == TransferFailure::Status     ? Kind::Status
                          : body.error().kind == TransferFailure::ReadBody ? Kind::ReadBody
                                                                           : Kind::Transport;
        return make_unexpected(DownloadFailure{kind, body.error().text()});
    }

    const auto target = to_native_path(drive_root, local_path);
    const auto temporary = temporary_path_beside(target);
    // Both suppressions begin before the first disk change and last until the function returns, so
    // they also cover the conversion to a placeholder below.
    ScopedSuppression target_quiet(ctx.suppression, local_path);
    ScopedSuppression temporary_quiet(
        ctx.suppression, to_stored_path(drive_root, temporary).value_or(std::string(local_path)));
    if (auto made = ctx.files.create_directories(target.parent_path()); !made)
        return make_unexpected(DownloadFailure{Kind::Folder, made.error().message()});
    // The temporary path is handed over so that the name written is the very one suppressed above.
    if (auto written = ctx.files.write_file(target, *body, WriteMode::Replace, temporary); !written)
        return make_unexpected(DownloadFailure{Kind::Write, written.error().message()});
    if (ctx.sync_root != nullptr && ctx.sync_root->is_connected()) {
        // The contents are already in place here, so a failed conversion is only logged and the
        // download still succeeds.
        if (auto converted =
                ctx.sync_root->backend().convert_to_placeholder(target, std::string(file_id), true);
            !converted) {
            log()->warn("Downloaded {} stays a plain file: {}", local_path,
                        converted.error().message());
        }
    }
    return body->size();
}

// Nothing is recorded unless the contents were written: a failure returns before the stub and the
// row are touched, so the row keeps its state and can be selected again.
Result<void, std::string> download_candidate(const DownloadContext& ctx,
                                             const std::filesystem::path& drive_root,
                                             const SyncState& row) {
    using Kind = DownloadFailure::Kind;
    const std::string local_path = row.local_path.value_or("");
    auto downloaded = download_into_drive(ctx, drive_root, row.id, local_path);
    if (!downloaded) {
        const auto& text = downloaded.error().text;
        switch (downloaded.error().kind) {
            case Kind::Address:
                return make_unexpected("Failed to get download URL: " + text);
            case Kind::Transport:
                return make_unexpected("Download failed: " + text);
            case Kind::Status:
                return make_unexpected("Download returned status: " + text);
            case Kind::ReadBody:
                return make_unexpected("Failed to read response: " + text);
            case Kind::Folder:  // the cycle goes on to the write, which fails below it
            case Kind::Write:
                return make_unexpected("Failed to write file: " + text);
        }
    }
    // The watcher never reports ".quorvy" names, so the companion needs no suppression.
    (void)remove_stub_companion(drive_root, local_path);

    const std::string now = format_cursor_time(ctx.clock.now());
    (void)ctx.db.update_sync_state(row.id, [&](SyncState& state) {
        state.is_downloaded = true;
        state.sync_status = "synced";
        state.last_synced_at = now;
    });
    auto uploads = ctx.db.count_completed_uploads(row.id);
    // A count that cannot be read is treated like zero, so the activity entry is written in that
    // case too.
    if (!uploads || *uploads == 0) {
        auto entry = ctx.db.enqueue_change("download", "file", row.id, local_path, std::nullopt);
        // The entry is marked completed as soon as it is queued, because the transfer it describes
        // has already happened.
        if (entry) (void)ctx.db.set_change_result(*entry, "completed", std::nullopt);
    }
    return {};
}

}  // namespace quorvy
