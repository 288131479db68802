#pragma once
// What the drive-structure code works with: the drive root, the database, the sync root, echo
// suppression, the attribute and file facades, and the clock. Built by the caller per run (or
// per command over a path); every member is shared and outlives the call.
#include <filesystem>
#include <memory>
#include <string_view>

#include "database/connection.h"
#include "platform/file_attributes.h"
#include "platform/file_ops.h"
#include "sync/drive/drive_placeholders.h"
#include "sync/echo_suppression.h"
#include "utils/clock.h"
#include "utils/drive_path.h"

namespace quorvy {

struct FolderStructure {
    std::filesystem::path drive_root;
    std::shared_ptr<Database> db;
    // The drive's one sync root: its start and stop, and the placeholders in it.
    std::shared_ptr<DrivePlaceholders> sync_root;
    std::shared_ptr<EchoSuppression> suppression;
    std::shared_ptr<FileAttributes> attributes;
    std::shared_ptr<FileOps> files;
    std::shared_ptr<const Clock> clock;

    std::filesystem::path absolute(std::string_view relative) const {
        return to_native_path(drive_root, relative);
    }
};

}  // namespace quorvy
