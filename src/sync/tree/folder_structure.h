#pragma once
// The fixed top of the drive (Contacts, Companies as read-only placeholder folders) and the full
// rebuild of the drive from a server snapshot.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "services/api_types.h"
#include "sync/tree/folder_structure_context.h"
#include "utils/result.h"

namespace quorvy {

// One record the drive could not take, as the apply step reports it.
struct ApplyItemError {
    std::string id;
    std::string kind;  // "drive", "folder", "folder_batch", "file", "file_batch"
    std::string message;
    bool operator==(const ApplyItemError&) const = default;
};

struct ApplyReport {
    std::uint32_t folders_created = 0;
    std::uint32_t folders_updated = 0;
    std::uint32_t folders_deleted = 0;
    std::uint32_t files_created = 0;
    std::uint32_t files_updated = 0;
    std::uint32_t files_deleted = 0;
    std::vector<ApplyItemError> errors;
};

// Creates the drive root with Contacts, hides stubs, and makes Contacts and Companies (when
// present) read-only placeholder folders. Fails only when Contacts cannot be created.
Result<void, std::string> ensure_drive_structure(FolderStructure& ctx);

// Marks every stub file (extension "quorvy") below `folder` hidden; links are not followed.
void hide_stub_files(FolderStructure& ctx, const std::filesystem::path& folder);

ApplyReport build_from_snapshot(FolderStructure& ctx, const ChangesResponse& snapshot);

}  // namespace quorvy
