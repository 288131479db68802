#pragma once
// Applying one pulled page of the server's changes to the drive folder and the sync state:
// creations, moves, renames and deletions of folders and files, each with an activity row of
// origin "remote".
#include "services/api_types.h"
#include "sync/tree/folder_structure.h"
#include "sync/tree/folder_structure_context.h"

namespace quorvy {

// A failure on one record is reported in the answer and never stops the others. Folders and
// files are handled in the order of the response, folders first. A file deleted on the server
// whose row holds unsent local changes keeps its local file (untracked, with a warning); a
// failed move leaves the row as it was, so that a later delta tries again; a rename never
// replaces what stands at the target.
ApplyReport apply_changes(FolderStructure& ctx, const ChangesResponse& delta);

}  // namespace quorvy
