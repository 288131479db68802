#pragma once
// Bringing a drive path to a placeholder: a file placeholder with its identity and size, or an
// existing folder converted to a placeholder folder. Writes are echo-suppressed.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "sync/folder_structure_context.h"
#include "utils/result.h"

namespace quorvy {

// True when a placeholder, or a file that is not a stub, stands at `relative` afterwards (a stub
// found there is replaced); false when on-demand files are not used for this call (negative
// size or no sync root); otherwise an error text.
Result<bool, std::string> ensure_placeholder(FolderStructure& ctx, std::string_view relative,
                                             std::int64_t size, std::string_view identity);

// One file placeholder, marked in sync, stamped with the current second. An existing item at
// the name counts as success and is left alone.
Result<void, std::string> create_placeholder(FolderStructure& ctx,
                                             const std::filesystem::path& parent,
                                             const std::string& name, std::int64_t size,
                                             std::string_view identity);

// Makes an existing folder a placeholder folder with `identity`; does nothing without a sync
// root, for a missing folder or one that is a placeholder already. Failures are only logged.
void convert_folder_to_placeholder(FolderStructure& ctx, std::string_view relative,
                                   std::string_view identity);

}  // namespace quorvy
