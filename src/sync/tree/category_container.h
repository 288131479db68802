#pragma once
// The drive's two root containers, Contacts and Companies, as read-only placeholder folders:
// made at the drive's set-up and again after the category folders or the sweeps changed them.
#include <string>

#include "sync/tree/folder_structure_context.h"

namespace quorvy {

// Makes root\name, when it exists, a read-only placeholder folder "container_{name}".
void make_category_container(FolderStructure& ctx, const std::string& name);

}  // namespace quorvy
