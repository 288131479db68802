#pragma once
// Removing what the signed-in user may no longer see: folders of unlisted companies, category
// rows and folders of unlisted contacts, and leftover contact folders. A folder is kept when it
// holds untracked local files, unsent local changes, content that cannot be checked, or rows
// of a contact or company that is still listed.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "services/api_types.h"
#include "sync/tree/folder_structure_context.h"
#include "utils/result.h"

namespace quorvy {

// Number of company folders, contact categories and contact folders removed.
std::uint32_t reconcile_company_folders(FolderStructure& ctx, const ChangesResponse& response);

std::uint32_t sweep_contact_folders(FolderStructure& ctx,
                                    const std::vector<RemoteContact>& contacts);

// True when the folder must stay for its local content; an error when that cannot be known.
Result<bool, std::string> has_untracked_content(FolderStructure& ctx, std::string_view relative);

// Process-wide keys of warnings given once.
bool mark_warned(const std::string& key);
void clear_warned(const std::string& key);

}  // namespace quorvy
