#pragma once
// Puts the server's folders and files into the drive: a path no other entity of the run has
// taken (adopting the program's own entry already there), the folder or the file's placeholder
// (or stub without on-demand files), and the row for the caller to store.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "database/models.h"
#include "services/api_types.h"
#include "sync/tree/entry_lookup.h"
#include "sync/tree/folder_structure_context.h"
#include "sync/tree/path_mapper.h"
#include "utils/result.h"

namespace quorvy {

// One per rebuild or delta run.
class BuildCache {
  public:
    // Claims are kept as 64-bit hashes of the lower-cased path (a drive of 100,000 files must
    // not keep every path text); a hash collision only makes a free name look taken.
    bool is_claimed(std::string_view relative) const;
    void claim(std::string_view relative);

    std::unordered_map<std::string, std::string> created_folders;  // folder id -> path
    EntryLookup entries;

  private:
    std::unordered_set<std::uint64_t> claimed_;
};

std::optional<std::string> folder_path_by_id(Database& db,
                                             const std::optional<std::string>& folder_id,
                                             const BuildCache& cache);

// The relative path to use for the entity; the path is claimed in the cache. Never fails.
std::string adopt_or_pick_free_name(FolderStructure& ctx, std::string_view entity_id,
                                    const std::string& candidate, bool is_folder,
                                    BuildCache& cache);

Result<SyncState, std::string> create_local_folder(FolderStructure& ctx, const RemoteFolder& folder,
                                                   const PathMaps& maps, BuildCache& cache);

Result<SyncState, std::string> materialize_remote_file(FolderStructure& ctx, const RemoteFile& file,
                                                       const PathMaps& maps, BuildCache& cache);

// The entry of one remote file at `relative`: a placeholder, or a stub when on-demand files are
// not used or the size is unknown. With `replace`, an existing entry is replaced by a fresh
// placeholder, but never a file whose row is not "synced" (an error instead).
Result<void, std::string> create_placeholder_or_stub(FolderStructure& ctx,
                                                     std::string_view relative,
                                                     const RemoteFile& file, bool replace);

// Puts back the entry of a stored file row: its placeholder (when on-demand files are used), or
// its stub when the row has no size. The row is not changed.
Result<void, std::string> restore_file_entry(FolderStructure& ctx, const SyncState& row);

}  // namespace quorvy
