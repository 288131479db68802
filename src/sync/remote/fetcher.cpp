/*
 * Decides what a sync cycle pulls from the server and hands it back as one answer. The stored
 * cursor leads to a delta request; without a usable cursor, or when the server asks for a reset,
 * the paged snapshot is collected instead. Failed requests pass through two steps, first
 * classified with the request's path and then turned into the cycle's error, each with its own log
 * line. The new cursor is only computed here, not stored, so the caller decides when the pull
 * counts as done.
 */
#include "sync/remote/fetcher.h"

#include "database/connection.h"
#include "services/api_endpoints.h"
#include "services/api_paths.h"
#include "utils/logger.h"
#include "utils/time_format.h"
#include "utils/time_parse.h"

namespace quorvy {
namespace {

constexpr auto fetch_log = target_logger<"quorvy_desktop_lib::sync::remote_fetcher">;

constexpr auto engine_log = target_logger<"quorvy_desktop_lib::sync::sync_engine">;

constexpr std::string_view kCursorSetting = "last_synced_at";

}  // namespace

FetchFailure log_fetch_error(std::string_view label, std::string_view path, const ApiError& error) {
    switch (error.kind()) {
        case ApiError::Kind::Network:
            fetch_log()->error("[{}] Network error for {}: {}", label, path, error.message());
            return {FetchFailure::Kind::Network, error.message()};
        case ApiError::Kind::Unauthorized:
            fetch_log()->error("[{}] Authentication failed for {}", label, path);
            return {FetchFailure::Kind::Unauthorized, {}};
        case ApiError::Kind::InvalidResponse:
            fetch_log()->error(
                "[{}] Invalid response from {} — likely a JSON deserialization issue: {}", label,
                path, error.message());
            return {FetchFailure::Kind::InvalidResponse, error.message()};
        // The log gets the error's log text while the caller gets its ordinary text, so the two
        // can differ.
        default:
            fetch_log()->error("[{}] API error for {}: {}", label, path, error.log_text());
            return {FetchFailure::Kind::Network, error.to_string()};
    }
}

SyncError describe_sync_failure(std::string_view label, const FetchFailure& failure) {
    switch (failure.kind) {
        case FetchFailure::Kind::Network:
            engine_log()->error("Sync {} failed: network error: {}", label, failure.text);
            return SyncError::network(failure.text);
        case FetchFailure::Kind::Unauthorized:
            engine_log()->error(
                "Sync {} failed: authentication error — token may be expired or invalid", label);
            return SyncError::unauthenticated();
        case FetchFailure::Kind::InvalidResponse:
            engine_log()->error("Sync {} failed: server returned unexpected data: {}", label,
                                failure.text);
            return SyncError::network("Invalid server response: " + failure.text);
    }
    // Reached only if the kind holds a value outside the enum, since each named kind returns
    // above.
    return SyncError::network(failure.text);
}

Result<std::optional<std::string>, SyncError> read_sync_cursor(Database& db) {
    auto stored = db.get_setting(kCursorSetting);
    if (!stored) return make_unexpected(SyncError::database(stored.error().to_string()));
    if (!*stored || (*stored)->empty()) return std::optional<std::string>{};
    // For example, "2025-03-02T15:03:05+01:00" is sent as "2025-03-02T14:03:05.000Z".
    if (auto time = parse_rfc3339(**stored)) return std::optional(format_cursor_time(*time));
    return *stored;
}

// A failure on any page discards the pages already collected, so the caller gets the whole
// snapshot or an error.
Result<ChangesResponse, SyncError> fetch_snapshot(ApiClient& api, std::uint32_t page_size) {
    ChangesResponse all;
    std::optional<std::string> cursor;
    bool contacts_taken = false;
    for (;;) {
        auto page = api::get_snapshot_page(api, cursor, page_size);
        if (!page) {
            const std::string path = api_paths::snapshot(cursor, page_size);
            return make_unexpected(describe_sync_failure(
                "snapshot", log_fetch_error("fetch_snapshot", path, page.error())));
        }
        all.server_time = page->server_time;
        for (auto& f : page->files) all.files.push_back(std::move(f));
        for (auto& f : page->folders) all.folders.push_back(std::move(f));
        // Companies are taken together with the contacts of the same page; once taken, those of
        // later pages are ignored.
        if (!contacts_taken && page->contacts) {
            all.contacts = std::move(page->contacts);
            all.companies = std::move(page->companies);
            contacts_taken = true;
        }
        if (!page->has_more) break;
        // The first request has no cursor. If its page answers "c1", the next request uses "c1",
        // and a second "c1" with more pages promised stops the loop here.
        if (!page->cursor || page->cursor == cursor) {
            engine_log()->warn(
                "Snapshot page says hasMore without a new cursor; taking it as the last page");
            break;
        }
        cursor = page->cursor;
    }
    engine_log()->info("Snapshot complete: {} files, {} folders", all.files.size(),
                       all.folders.size());
    // The pages are now one finished answer, so the last page's paging state must not reach the
    // caller as if more were to come.
    all.has_more = false;
    all.cursor.reset();
    all.reset_required.reset();
    return all;
}

Result<ChangesResponse, SyncError> fetch_changes(ApiClient& api, std::string_view cursor) {
    auto delta = api::get_changes(api, cursor);
    if (!delta) {
        return make_unexpected(describe_sync_failure(
            "delta sync",
            log_fetch_error("fetch_changes", api_paths::changes(cursor), delta.error())));
    }
    return std::move(*delta);
}

Result<ChangesResponse, SyncError> pull_remote_changes(ApiClient& api, Database& db,
                                                       std::uint32_t page_size) {
    auto cursor = read_sync_cursor(db);
    if (!cursor) return make_unexpected(std::move(cursor.error()));
    if (*cursor) {
        auto tracked = db.count_tracked_items();
        // A failed count is treated like an empty store: a full snapshot costs more but misses
        // nothing, while a delta on an empty store would leave out all older items.
        if (!tracked || *tracked == 0) {
            engine_log()->info(
                "Local store is empty but a sync cursor exists — forcing a full snapshot.");
            // Only the local copy is cleared, which leads into the snapshot branch below; the
            // stored setting stays.
            cursor->reset();
        }
    }
    if (!*cursor) {
        engine_log()->info("No previous sync found, performing initial snapshot...");
        return fetch_snapshot(api, page_size);
    }
    auto delta = fetch_changes(api, **cursor);
    if (!delta) return delta;
    // A missing reset flag counts as no reset.
    if (!delta->reset_required.value_or(false)) return delta;
    engine_log()->info("Server requested a sync reset — fetching a full snapshot.");
    // The cursor goes before the snapshot is fetched. If the snapshot then fails, the next cycle
    // finds no cursor and starts with a snapshot again instead of repeating the rejected delta. If
    // the deletion fails, no snapshot is requested.
    if (auto deleted = db.delete_setting(kCursorSetting); !deleted) {
        return make_unexpected(SyncError::database(deleted.error().to_string()));
    }
    return fetch_snapshot(api, page_size);
}

std::string next_sync_cursor(const ChangesResponse& pulled, SystemTime pulled_at) {
    // With a server time of 10:00:05 and a client clock at 10:03:00, the cursor is 10:00:05, so a
    // change the server records at 10:01:00 is still asked for.
    if (auto server = parse_rfc3339(pulled.server_time)) return format_cursor_time(*server);
    return format_cursor_time(pulled_at);
}

}  // namespace quorvy
