/*
 * Keeps the downloaded files of the drive within a size limit by giving up local copies, those
 * with the oldest local change first. The sizes come from the synced rows of the database, not
 * from the disk, and the excess over the limit is the amount to free. While the sync root is
 * connected a file is dehydrated and its placeholder stays; otherwise the file is deleted, but
 * only if it still matches its row. Each success clears the row's downloaded flag, and a file that
 * cannot be evicted is passed over for the next one.
 */
#include "sync/tree/cache_eviction.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <vector>

#include "database/connection.h"
#include "platform/cloud_files/cloud_files.h"
#include "sync/echo_suppression.h"
#include "utils/drive_path.h"
#include "utils/logger.h"

namespace quorvy {
namespace {

constexpr std::uint64_t kMiB = 1'048'576;
constexpr std::int64_t kDefaultLimitMb = 5000;
// The row's times are stored to the millisecond or the second; a file written just before its
// time was taken may carry a later time within that rounding.
constexpr std::int64_t kTimeSlackNs = 1'000'000'000;

constexpr auto log = target_logger<"quorvy_desktop_lib::commands::file_commands">;

// A missing or negative size counts as 0, so the conversion to unsigned cannot turn it into a huge
// number.
std::uint64_t size_of(const SyncState& row) {
    return row.size && *row.size > 0 ? static_cast<std::uint64_t>(*row.size) : 0;
}

// Stops at the maximum instead of wrapping round, which would make an enormous cache look small.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// "2024-01-02T03:04:05[.fff][Z|±hh:mm]" as nanoseconds since the epoch; none when unreadable.
std::optional<std::int64_t> parse_time_ns(const std::string& text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                    &second, &used) != 6) {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    const std::time_t seconds = ::timegm(&tm);
    std::int64_t fraction_ns = 0;
    // %n stored how many characters were read, so the optional fraction and the zone are parsed
    // from there.
    std::size_t at = static_cast<std::size_t>(used);
    if (at < text.size() && text[at] == '.') {
        // The first digit is worth 100,000,000 ns and each further one a tenth of that: ".25"
        // gives 200,000,000 + 50,000,000. After nine digits the scale is 0, so further digits are
        // skipped without effect.
        std::int64_t scale = 100'000'000;
        for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
            fraction_ns += (text[at] - '0') * scale;
            scale /= 10;
        }
    }
    std::int64_t offset_s = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        int oh = 0, om = 0;
        if (std::sscanf(text.c_str() + at + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
        // The offset is subtracted below to reach UTC: 03:04:05+02:00 has an offset of 7200 s and
        // becomes 01:04:05.
        offset_s = (text[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    } else if (at >= text.size() || (text[at] != 'Z' && text[at] != 'z')) {
        return std::nullopt;
    }
    return (static_cast<std::int64_t>(seconds) - offset_s) * 1'000'000'000 + fraction_ns;
}

}  // namespace

// Zero or less gives a limit of 0 bytes, under which every candidate may be evicted. A value too
// large to multiply becomes the largest number, in effect no limit.
std::uint64_t cache_limit_bytes(std::int64_t max_cache_size_mb) {
    if (max_cache_size_mb <= 0) return 0;
    const auto mb = static_cast<std::uint64_t>(max_cache_size_mb);
    if (mb > std::numeric_limits<std::uint64_t>::max() / kMiB) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return mb * kMiB;
}

// The whole text must be a number: "+200" gives 200 and "0" stays 0, while "200MB", "-5", an empty
// text or an overflow falls back to 5000.
std::int64_t parse_cache_limit_mb(const std::optional<std::string>& setting) {
    if (!setting) return kDefaultLimitMb;
    std::string_view text = *setting;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value < 0) {
        return kDefaultLimitMb;
    }
    return value;
}

// Tells whether the file still looks as the row describes it: a regular file of the same size, not
// modified later than the row's newest readable time plus the slack. lstat does not follow a
// symbolic link, so a link never matches. Whatever cannot be established answers false, which
// keeps the file.
bool matches_row(const std::filesystem::path& path, const SyncState& row) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (!row.size || *row.size != static_cast<std::int64_t>(info.st_size)) return false;
    std::optional<std::int64_t> written;
    for (const auto* time : {&row.last_synced_at, &row.local_updated_at}) {
        if (!*time) continue;
        if (auto ns = parse_time_ns(**time); ns && (!written || *ns > *written)) written = ns;
    }
    if (!written) return false;
    const std::int64_t modified =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    return modified <= *written + kTimeSlackNs;
}

Result<std::uint32_t, std::string> evict_cache(const CacheEviction& ctx,
                                               const std::filesystem::path& drive_root,
                                               std::int64_t max_cache_size_mb,
                                               std::string_view keep_id) {
    auto rows = ctx.db.list_by_sync_status("synced");
    if (!rows) return make_unexpected(rows.error().to_string());

    std::uint64_t cache_size = 0;
    std::vector<const SyncState*> order;
    for (const auto& row : *rows) {
        if (row.type != "file" || !row.is_downloaded) continue;
        cache_size = saturating_add(cache_size, size_of(row));
        // The file under keep_id counts towards the cache size but is never a candidate; the same
        // holds for pinned files, removed from the list below. The pointers refer into rows, which
        // must stay unchanged until the loop ends.
        if (row.local_path && row.id != keep_id) order.push_back(&row);
    }
    const std::uint64_t limit = cache_limit_bytes(max_cache_size_mb);
    if (cache_size <= limit) return 0u;
    const std::uint64_t excess = cache_size - limit;
    log()->info("Cache size {} MB exceeds limit {} MB, evicting...", cache_size / kMiB,
                max_cache_size_mb);

    const auto pins = ctx.db.list_pinned_ids();
    if (pins) std::erase_if(order, [&](const SyncState* row) { return pins->contains(row->id); });
    // The times are compared as text, and rows without one come first. Equal times keep the order
    // of the listing.
    std::stable_sort(order.begin(), order.end(), [](const SyncState* a, const SyncState* b) {
        return a->local_updated_at.value_or("") < b->local_updated_at.value_or("");
    });

    const auto connected = [&] {
        return ctx.sync_root_connected && ctx.cloud_files != nullptr && ctx.sync_root_connected();
    };
    std::uint64_t freed = 0;
    std::uint32_t count = 0;
    for (const SyncState* row : order) {
        // Whole files are evicted until the excess is covered: at 5200 MB with a limit of 5000,
        // files of 150 and 100 MB free 250 MB and the loop ends.
        if (freed >= excess) break;
        const std::string& local_path = *row->local_path;
        const auto full = to_native_path(drive_root, local_path);
        std::error_code ec;
        // symlink_status looks at the path itself, so a link with a missing target still counts as
        // present. An absent file adds nothing to the freed total.
        if (!std::filesystem::exists(std::filesystem::symlink_status(full, ec))) continue;

        if (connected()) {
            std::optional<std::string> failure;
            {
                // The suppression covers the path only while the file is being changed, and ends
                // before the result is handled.
                ScopedSuppression quiet(ctx.suppression, local_path);
                // Asked again just before the call, since the sync root may have been disconnected
                // after the first check.
                if (!connected()) {
                    failure = "cloud filter not active";
                } else if (auto done = ctx.cloud_files->dehydrate_placeholder(full); !done) {
                    // The layer opens the file and drops its data in one call: a path it cannot
                    // reach failed at the open.
                    using Kind = cloud_files::CloudFilesError::Kind;
                    const bool at_open = done.error().kind() == Kind::NotFound ||
                                         done.error().kind() == Kind::NotConnected;
                    failure =
                        (at_open ? "open for dehydrate: " : "CfDehydratePlaceholder failed: ") +
                        done.error().message();
                }
            }
            if (failure) {
                log()->warn("Failed to dehydrate {}: {}", local_path, *failure);
                continue;
            }
        } else {
            // Without on-demand files the copy is the only one: a file that is not what the
            // program wrote may hold an edit not sent yet.
            if (!matches_row(full, *row)) continue;
            ScopedSuppression quiet(ctx.suppression, local_path);
            if (!std::filesystem::remove(full, ec) || ec) continue;
        }
        // Only the flag: the row may have changed since the listing.
        (void)ctx.db.update_sync_state(row->id,
                                       [](SyncState& stored) { stored.is_downloaded = false; });
        // Reached only after a successful eviction, so failed files never count towards the
        // excess.
        freed = saturating_add(freed, size_of(*row));
        ++count;
    }
    log()->info("Evicted {} files, freed {} MB", count, freed / kMiB);
    return count;
}

}  // namespace quorvy
