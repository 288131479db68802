#pragma once
// Moving the drive's entries from one folder to another, through the file facade so that every
// step can be made to fail in tests. Symbolic links are moved as links: nothing is ever read,
// copied or deleted through one, so a link to a folder outside the drive cannot make the move
// copy that folder in and delete it from its real place.
#include <filesystem>
#include <string>

#include "platform/file_attributes.h"
#include "platform/file_ops.h"
#include "utils/result.h"

namespace quorvy {

// Gives `folder` and every folder below it (parent before children) the plain directory marks.
// Links are not followed, unreadable entries are skipped, failures are ignored.
void reset_directory_attributes(FileAttributes& attributes, const std::filesystem::path& folder);

// Moves `source` to `destination` by copying: a folder is recreated (missing parents too) and
// its entries moved one by one in listing order, then its marks and times are copied and it is
// removed; a file is copied over any file at `destination` (contents, mode, times, user
// attributes) and then deleted; a link is recreated and then deleted. Stops at the first
// failure, answering "<path>: <system text>"; what was moved before stays moved.
Result<void, std::string> move_tree(FileOps& files, const std::filesystem::path& source,
                                    const std::filesystem::path& destination);

// Moves one entry: a rename (replacing a file of that name) where the file system allows it,
// otherwise move_tree.
Result<void, std::string> move_entry(FileOps& files, const std::filesystem::path& source,
                                     const std::filesystem::path& destination);

// Moves every entry of `from` into `to` (created with its missing parents), each with
// move_entry, stopping at the first failure. A failure to list `from` is "<from>: <text>".
Result<void, std::string> move_entries(FileOps& files, const std::filesystem::path& from,
                                       const std::filesystem::path& to);

// Undoes a partial move_entries(from = the original folder, to): every entry of `to` moves back
// into `from` (created when missing) without replacing anything. Where `from` still holds a
// file, it is the original the entry was copied from (the copy may be partial), so the copy is
// dropped; folders present in both are merged. Folders emptied in `to` are removed.
Result<void, std::string> move_entries_back(FileOps& files, const std::filesystem::path& to,
                                            const std::filesystem::path& from);

}  // namespace quorvy
