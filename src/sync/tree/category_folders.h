#pragma once
// The contacts' folders directly under Contacts and their "category" rows.
#include "services/api_types.h"
#include "sync/tree/folder_structure_context.h"
#include "sync/tree/path_mapper.h"

namespace quorvy {

inline constexpr const char* kCategoryContactPrefix = "category_contact_";

// Follows renames, creates missing folders, converts them to placeholder folders, marks them
// read-only and writes one row per listed contact; ends with the two root containers. Never
// fails: failures are logged.
void upsert_category_folders(FolderStructure& ctx, const PathMaps& maps,
                             const ChangesResponse& response);

}  // namespace quorvy
