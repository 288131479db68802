#pragma once
// Keeps the space taken by downloaded file contents in the drive under the user's limit: when
// the synced, downloaded files together exceed it, the least recently filled unpinned files
// give their contents back (dehydrated through the Cloud Files layer when the sync root is
// connected, deleted otherwise) until the excess is freed. Their rows stay "synced" and are
// marked not downloaded.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace quorvy {

class Database;
class EchoSuppression;
struct SyncState;
namespace cloud_files {
class CloudFiles;
}

struct CacheEviction {
    Database& db;
    EchoSuppression& suppression;
    // Whether the drive's sync root is connected (read before each file and again right before
    // its dehydration); empty, or answering false: the downloaded copies are deleted.
    std::function<bool()> sync_root_connected;
    // The backend that dehydrates; needed only while the root is connected.
    cloud_files::CloudFiles* cloud_files = nullptr;
};

// The limit in bytes: max_cache_size_mb MiB, 0 for a negative value, saturated at the largest
// value instead of overflowing.
std::uint64_t cache_limit_bytes(std::int64_t max_cache_size_mb);

// The setting max_cache_size_mb as a non-negative whole number (a leading "+" accepted); 5000
// when it is missing or not such a number.
std::int64_t parse_cache_limit_mb(const std::optional<std::string>& setting);

// True when the file at `path` is what the program last wrote for `row`: its size equals the
// row's size and it was not modified after the row's latest write time. A file that cannot be
// compared (no size or time in the row) counts as changed.
bool matches_row(const std::filesystem::path& path, const SyncState& row);

// Frees space as described above and answers the number of files evicted; the only failure is
// the text of the failed listing of the synced rows. `keep_id` names a file left out of this
// pass (the one whose download triggered it). In stub mode a file that differs from its row
// (it may hold an edit not sent yet) is never deleted.
Result<std::uint32_t, std::string> evict_cache(const CacheEviction& ctx,
                                               const std::filesystem::path& drive_root,
                                               std::int64_t max_cache_size_mb,
                                               std::string_view keep_id = {});

}  // namespace quorvy
