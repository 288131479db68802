#pragma once
// The real sync engine over the real drive tree, in stub mode (no on-demand files, no folder
// watcher) unless a test gives its own sync root, as the engine tests, the benchmarks and the
// kill test's driver process run it.
#include <chrono>
#include <filesystem>
#include <memory>

#include "database/connection.h"
#include "platform/cloud_files/unavailable_backend.h"
#include "platform/file_attributes.h"
#include "platform/file_ops.h"
#include "services/api_client.h"
#include "sync/engine/drive_tree_ops.h"
#include "sync/engine/sync_engine.h"
#include "utils/clock.h"

namespace quorvy::test {

// What a test may put in place of the drive tree's real parts.
struct DriveTreeParts {
    // The sync root the drive tree places its files through; none: one over the unavailable
    // backend (stub mode). A given root keeps the context it was given.
    std::shared_ptr<CloudFilter> sync_root;
    std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
    std::shared_ptr<EchoSuppression> suppression = std::make_shared<UnwatchedSuppression>();
    std::shared_ptr<FileAttributes> attributes = make_xattr_file_attributes();
    std::shared_ptr<FileOps> files = make_system_file_ops();
};

// The given sync root, else one over the unavailable backend with the client and database as
// its context.
inline std::shared_ptr<CloudFilter> sync_root_for(std::shared_ptr<ApiClient> api,
                                                  std::shared_ptr<Database> db,
                                                  const DriveTreeParts& given) {
    if (given.sync_root) return given.sync_root;
    CloudFilterSettings settings;
    settings.clock = given.clock;
    auto root = std::make_shared<CloudFilter>(cloud_files::make_unavailable_cloud_files(), settings,
                                              *given.suppression);
    root->set_context({std::move(api), std::move(db)});
    return root;
}

// The drive tree's shared parts over `sync_root`, real files and attributes unless given.
inline FolderStructure drive_tree(std::shared_ptr<Database> db,
                                  std::shared_ptr<DrivePlaceholders> sync_root,
                                  const DriveTreeParts& given = {}) {
    FolderStructure parts;
    parts.db = std::move(db);
    parts.clock = given.clock;
    parts.suppression = given.suppression;
    parts.sync_root = std::move(sync_root);
    parts.attributes = given.attributes;
    parts.files = given.files;
    return parts;
}

// The engine's parts over that drive tree, for a test to adjust before it builds the engine.
inline SyncEngineParts engine_parts(std::shared_ptr<ApiClient> api, std::shared_ptr<Database> db,
                                    const std::filesystem::path& drive,
                                    const DriveTreeParts& given = {}) {
    auto sync_root = sync_root_for(api, db, given);
    SyncEngineParts engine_parts;
    engine_parts.drive =
        std::make_shared<DriveTreeOps>(drive_tree(db, sync_root, given), std::move(sync_root));
    engine_parts.api = std::move(api);
    engine_parts.db = std::move(db);
    engine_parts.drive_root = drive;
    engine_parts.offline = std::make_shared<OfflineManager>();
    engine_parts.clock = given.clock;
    return engine_parts;
}

inline std::shared_ptr<SyncEngine> make_engine(std::shared_ptr<ApiClient> api,
                                               std::shared_ptr<Database> db,
                                               const std::filesystem::path& drive,
                                               const DriveTreeParts& given = {}) {
    return std::make_shared<SyncEngine>(engine_parts(std::move(api), std::move(db), drive, given));
}

// The engine in stub mode with every part real.
inline std::shared_ptr<SyncEngine> make_stub_mode_engine(std::shared_ptr<ApiClient> api,
                                                         std::shared_ptr<Database> db,
                                                         const std::filesystem::path& drive) {
    return make_engine(std::move(api), std::move(db), drive);
}

}  // namespace quorvy::test
