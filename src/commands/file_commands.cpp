/*
 * Serves the page's file list, pins, downloads and visibility switch from the local database, the
 * remote service and the drive folder. Each registered body builds a short-lived context from the
 * application state and passes it to a function that reads or changes the file's row, acts and
 * answers JSON or an error text. Pinning and downloading share download_to_drive, which writes the
 * contents first, marks the row afterwards and then enforces the cache limit. Follow-up steps such
 * as activity logging, eviction and the placeholder's pin state do not fail the command.
 */
#include "commands/file_commands.h"

#include <fmt/format.h>

#include <system_error>

#include "database/app_settings.h"
#include "database/connection.h"
#include "services/api_endpoints.h"
#include "services/transfer_client.h"
#include "sync/drive/cloud_filter.h"
#include "sync/echo_suppression.h"
#include "sync/remote/download.h"
#include "sync/tree/cache_eviction.h"
#include "utils/clock.h"
#include "utils/drive_path.h"
#include "utils/logger.h"
#include "utils/time_format.h"

namespace quorvy::commands {
namespace {

constexpr auto log = target_logger<"quorvy_desktop_lib::commands::file_commands">;

// An absent value becomes JSON null, so the record keeps the same keys for every file.
template <class T>
ResultJson optional_json(const std::optional<T>& value) {
    return value ? ResultJson(*value) : ResultJson(nullptr);
}

bool exists_at(const std::filesystem::path& path) {
    // symlink_status looks at the entry itself and not at a link's target, so a dangling link
    // still counts as present. With an error_code a failed lookup does not throw.
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Two levels of outcome: an error means the read failed, an empty optional means that no row has
// this id. Callers test the outer one first, then the inner one.
Result<std::optional<SyncState>, std::string> read_row(Database& db, std::string_view id) {
    auto row = db.get_sync_state(id);
    if (!row) return make_unexpected(row.error().to_string());
    return std::move(*row);
}

// The pin as the placeholder itself carries it, where the backend keeps pin states: a pinned
// placeholder is never dehydrated. A file that is not a placeholder has no such state; the
// pinned_files row stays the record either way, so a failure here is only logged.
void keep_pin_state(const FileCommandContext& ctx, const std::string& drive_root,
                    const SyncState& row, bool pinned) {
    if (ctx.cloud_filter == nullptr || !row.local_path) return;
    auto& backend = ctx.cloud_filter->backend();
    const auto path = to_native_path(drive_root, *row.local_path);
    const auto state = backend.query_placeholder_state(path);
    if (!state || !state->is_placeholder || state->is_directory || state->pinned == pinned) return;
    if (auto kept = backend.set_pin_state(path, pinned); !kept) {
        log()->warn("Failed to keep the pin state of {}: {}", *row.local_path,
                    kept.error().message());
    }
}

// Runs `body` with the context built from the application state: the drive's echo registry and
// its cloud filter (none before the set-up has built it).
template <class Body>
auto with_context(AppState& state, Body body) {
    // The context holds references to this local client and to the state's objects, so the body
    // must finish its work before it returns and must not keep the context.
    const TransferClient transfer;
    const FileCommandContext ctx{*state.db,
                                 *state.api_client,
                                 transfer,
                                 *state.echo_registry,
                                 state.cloud_filter.get(),
                                 state.runtime->clock()};
    return body(ctx);
}

}  // namespace

ResultJson synced_file_json(const SyncState& row, bool is_pinned) {
    ResultJson out = ResultJson::object();
    out["id"] = row.id;
    out["name"] = row.name;
    out["local_path"] = optional_json(row.local_path);
    out["size"] = optional_json(row.size);
    out["mime_type"] = optional_json(row.mime_type);
    out["visibility"] = optional_json(row.visibility);
    out["is_downloaded"] = row.is_downloaded;
    out["is_pinned"] = is_pinned;
    out["sync_status"] = row.sync_status;
    out["remote_updated_at"] = optional_json(row.remote_updated_at);
    out["local_updated_at"] = optional_json(row.local_updated_at);
    return out;
}

Result<std::string, std::string> drive_root_path(Database& db) {
    return get_drive_folder(db);
}

Result<void, std::string> download_to_drive(const FileCommandContext& ctx, std::string_view file_id,
                                            const std::filesystem::path& drive_root) {
    auto found = read_row(ctx.db, file_id);
    if (!found) return make_unexpected(std::move(found.error()));
    if (!*found) return make_unexpected(std::string("File not found in sync state"));
    // Refers into `found`, as local_path does below, so `found` must stay unchanged to the end of
    // the function.
    const SyncState& row = **found;
    if (row.is_downloaded) return {};
    if (!row.local_path) return make_unexpected(std::string("File has no local path"));
    const std::string& local_path = *row.local_path;

    const DownloadContext download{ctx.api,   ctx.transfer, ctx.db,          ctx.suppression,
                                   ctx.clock, *ctx.files,   ctx.cloud_filter};
    auto written = download_into_drive(download, drive_root, row.id, local_path);
    if (!written) {
        const auto& text = written.error().text;
        // Each stage of the download that can fail has its own message prefix. These returns come
        // before the row is touched, so it still says not downloaded and a later call tries again.
        switch (written.error().kind) {
            case DownloadFailure::Kind::Address:
                return make_unexpected("Failed to get download URL: " + text);
            case DownloadFailure::Kind::Transport:
                return make_unexpected("Failed to download file: " + text);
            case DownloadFailure::Kind::Status:
                return make_unexpected("Download failed with status: " + text);
            case DownloadFailure::Kind::ReadBody:
                return make_unexpected("Failed to read download response: " + text);
            case DownloadFailure::Kind::Folder:
                return make_unexpected("Failed to create directory: " + text);
            case DownloadFailure::Kind::Write:
                return make_unexpected("Failed to write file: " + text);
        }
    }
    const SystemTime now = ctx.clock.now();
    // Marked only now that the contents are in place. Both times come from the one reading of the
    // clock above, in the two text formats that their fields use.
    auto updated = ctx.db.update_sync_state(row.id, [&](SyncState& state) {
        state.is_downloaded = true;
        state.sync_status = "synced";
        state.local_updated_at = format_rfc3339_utc(now);
        state.last_synced_at = format_cursor_time(now);
    });
    if (!updated) {
        return make_unexpected("Failed to update sync state: " + updated.error().to_string());
    }
    // The file is in the drive and its row is stored by now, so a missing activity entry is logged
    // and does not fail the download.
    if (auto logged = ctx.db.insert_activity("download", "file", row.id, local_path, "local");
        !logged) {
        log()->warn("Failed to log download activity: {}", logged.error().to_string());
    }
    log()->info("Downloaded {} ({} bytes) to {}", row.name, *written,
                to_native_path(drive_root, local_path).string());

    // A failed read of the setting is handled like an unset one: parse_cache_limit_mb gets an
    // empty optional and decides the limit.
    auto setting = ctx.db.get_setting("max_cache_size_mb");
    const std::int64_t limit =
        parse_cache_limit_mb(setting ? *setting : std::optional<std::string>{});
    // Without a cloud filter the eviction keeps an empty connection check and a null backend. With
    // one, the check asks the filter at the moment it is called, not once up front.
    CacheEviction eviction{ctx.db, ctx.suppression, {}, nullptr};
    if (ctx.cloud_filter != nullptr) {
        eviction.sync_root_connected = [filter = ctx.cloud_filter] {
            return filter->is_connected();
        };
        eviction.cloud_files = &ctx.cloud_filter->backend();
    }
    if (auto evicted = evict_cache(eviction, drive_root, limit, row.id); !evicted) {
        log()->warn("LRU eviction failed: {}", evicted.error());
    }
    return {};
}

Result<void, std::string> download_to_drive(AppState& state, std::string_view file_id,
                                            const std::filesystem::path& drive_root) {
    return with_context(
        state, [&](const auto& ctx) { return download_to_drive(ctx, file_id, drive_root); });
}

CommandResult list_synced_files(const FileCommandContext& ctx, const SyncedFilesQuery& query) {
    auto root = drive_root_path(ctx.db);
    if (!root) return make_unexpected(std::move(root.error()));
    // With a limit only the rows answered are read (and checked on disk), so that the answer and
    // the memory behind it stay the same size however many files the drive holds.
    auto rows = query.limit ? ctx.db.list_listed_files(query.search, *query.limit)
                            : ctx.db.list_file_states();
    if (!rows) return make_unexpected(rows.error().to_string());
    // A failed read of the pins does not fail the list; every file is then answered as unpinned.
    auto pins = ctx.db.list_pinned_ids();
    ResultJson out = ResultJson::array();
    for (auto& row : *rows) {
        // Rows with either status are left out of the answer, so it can hold fewer entries than
        // were read.
        if (row.sync_status == "modified" || row.sync_status == "deleted") continue;
        if (row.is_downloaded && row.type == "file" && row.local_path &&
            !exists_at(to_native_path(*root, *row.local_path))) {
            // Only the flag, and only while the file is still missing: a download may have
            // finished since the listing.
            auto updated = ctx.db.update_sync_state(row.id, [&](SyncState& stored) {
                if (!stored.local_path || !exists_at(to_native_path(*root, *stored.local_path)))
                    stored.is_downloaded = false;
            });
            // The answer repeats the flag as stored after the update. If the file is still
            // missing, the update clears the flag and false is answered; if a download has just
            // put the file there, it stays true. A failed update, or one that yields no row,
            // answers false.
            row.is_downloaded = updated && *updated && (*updated)->is_downloaded;
        }
        out.push_back(synced_file_json(row, pins && pins->contains(row.id)));
    }
    return out;
}

CommandResult get_file_info(const FileCommandContext& ctx, const std::string& file_id) {
    auto row = read_row(ctx.db, file_id);
    if (!row) return make_unexpected(std::move(row.error()));
    if (!*row) return make_unexpected(std::string("File not found"));
    auto pinned = ctx.db.is_pinned(file_id);
    return synced_file_json(**row, pinned && *pinned);
}

CommandResult pin_file(const FileCommandContext& ctx, const std::string& file_id) {
    log()->info("Pinning file: {}", file_id);
    auto row = read_row(ctx.db, file_id);
    if (!row) return make_unexpected(std::move(row.error()));
    if (!*row) return make_unexpected(std::string("File not found in sync state"));
    // The pin is recorded before the download and stays recorded if that fails, in which case the
    // caller gets the download's error.
    if (auto pinned = ctx.db.pin_file_row(file_id); !pinned) {
        return make_unexpected("Failed to pin file: " + pinned.error().to_string());
    }
    if (!(*row)->is_downloaded) {
        auto root = drive_root_path(ctx.db);
        if (!root) return make_unexpected(std::move(root.error()));
        if (auto done = download_to_drive(ctx, file_id, *root); !done) {
            return make_unexpected(std::move(done.error()));
        }
    }
    // Read again because the download changes the row: the copy from the start would still answer
    // is_downloaded false and the old local_updated_at.
    auto fresh = read_row(ctx.db, file_id);
    if (!fresh) return make_unexpected(std::move(fresh.error()));
    if (!*fresh) return make_unexpected(std::string("File not found after pin"));
    if (ctx.cloud_filter != nullptr) {
        // Comes after the download, so the placeholder state is read from what now lies at the
        // path. An unreadable drive folder only skips this step.
        if (auto root = drive_root_path(ctx.db)) keep_pin_state(ctx, *root, **fresh, true);
    }
    log()->info("File {} pinned for offline access", file_id);
    return synced_file_json(**fresh, true);
}

Result<void, std::string> unpin_file(const FileCommandContext& ctx, const std::string& file_id) {
    log()->info("Unpinning file: {}", file_id);
    // The database row decides whether a file is pinned, so it goes first. What follows only
    // carries the change to the placeholder and is skipped when the row or the drive folder cannot
    // be read.
    if (auto removed = ctx.db.unpin_file_row(file_id); !removed) {
        return make_unexpected("Failed to unpin file: " + removed.error().to_string());
    }
    if (ctx.cloud_filter != nullptr) {
        auto row = read_row(ctx.db, file_id);
        auto root = drive_root_path(ctx.db);
        if (row && *row && root) keep_pin_state(ctx, *root, **row, false);
    }
    log()->info("File {} unpinned", file_id);
    return {};
}

CommandResult download_file(const FileCommandContext& ctx, const std::string& file_id) {
    log()->info("Downloading file: {}", file_id);
    auto root = drive_root_path(ctx.db);
    if (!root) return make_unexpected(std::move(root.error()));
    if (auto done = download_to_drive(ctx, file_id, *root); !done) {
        return make_unexpected(std::move(done.error()));
    }
    // download_to_drive answers no path, so the row supplies it. This also covers a file that was
    // already downloaded, for which nothing was fetched.
    auto row = read_row(ctx.db, file_id);
    if (!row) return make_unexpected(std::move(row.error()));
    if (!*row) return make_unexpected(std::string("File not found"));
    if (!(*row)->local_path) return make_unexpected(std::string("File has no local path"));
    return ResultJson(to_native_path(*root, *(*row)->local_path).string());
}

CommandResult toggle_file_visibility(const FileCommandContext& ctx, const std::string& file_id) {
    auto row = read_row(ctx.db, file_id);
    if (!row) return make_unexpected(std::move(row.error()));
    if (!*row) return make_unexpected(std::string("File not found"));
    const std::string current = (*row)->visibility.value_or("internal");
    // A row without a visibility counts as internal, so null turns into client_visible, and
    // client_visible turns into internal. Any other value also turns into client_visible.
    const std::string next = current == "client_visible" ? "internal" : "client_visible";
    // The service is asked first; when it refuses, the local row keeps its old visibility and the
    // page gets the error.
    if (auto sent = api::set_file_visibility(ctx.api, file_id, next); !sent) {
        return make_unexpected(sent.error().to_string());
    }
    (void)ctx.db.set_visibility(file_id, next);
    log()->info("File {} visibility changed to {}", file_id, next);
    return ResultJson(next);
}

void register_file_commands(CommandRegistry& registry) {
    // Left as waiting work: for each downloaded file among the rows the body checks the disk,
    // which can be slow for a large drive.
    registry.add(
        "list_synced_files",
        {optional_arg<std::string>("search"), optional_arg<std::uint32_t>("limit")},
        [](const CommandContext& context) {
            const SyncedFilesQuery query{context.args().get_optional<std::string>("search"),
                                         context.args().get_optional<std::uint32_t>("limit")};
            return with_context(context.state(),
                                [&](const auto& ctx) { return list_synced_files(ctx, query); });
        });
    registry.add(
        "get_file_info", {arg<std::string>("fileId")},
        [](const CommandContext& context) {
            const auto id = context.args().get<std::string>("fileId");
            return with_context(context.state(),
                                [&](const auto& ctx) { return get_file_info(ctx, id); });
        },
        Work::quick);
    registry.add("pin_file", {arg<std::string>("fileId")}, [](const CommandContext& context) {
        const auto id = context.args().get<std::string>("fileId");
        return with_context(context.state(), [&](const auto& ctx) { return pin_file(ctx, id); });
    });
    // Quick, because no contents are fetched or removed here; only the pin row and the
    // placeholder's pin state change.
    registry.add(
        "unpin_file", {arg<std::string>("fileId")},
        [](const CommandContext& context) {
            const auto id = context.args().get<std::string>("fileId");
            return with_context(context.state(),
                                [&](const auto& ctx) { return unpin_file(ctx, id); });
        },
        Work::quick);
    registry.add("download_file", {arg<std::string>("fileId")}, [](const CommandContext& context) {
        const auto id = context.args().get<std::string>("fileId");
        return with_context(context.state(),
                            [&](const auto& ctx) { return download_file(ctx, id); });
    });
    registry.add(
        "toggle_file_visibility", {arg<std::string>("fileId")}, [](const CommandContext& context) {
            const auto id = context.args().get<std::string>("fileId");
            return with_context(context.state(),
                                [&](const auto& ctx) { return toggle_file_visibility(ctx, id); });
        });
}

}  // namespace quorvy::commands
