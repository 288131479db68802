#pragma once
// The real sync engine over the real drive tree in stub mode (no on-demand files, no folder
// watcher), as the benchmarks and the kill test's driver process run it.
#include <filesystem>
#include <memory>

#include "database/connection.h"
#include "platform/cloud_files/unavailable_backend.h"
#include "services/api_client.h"
#include "sync/engine/drive_tree_ops.h"
#include "sync/engine/sync_engine.h"
#include "utils/clock.h"

namespace quorvy::test {

inline std::shared_ptr<SyncEngine> make_stub_mode_engine(std::shared_ptr<ApiClient> api,
                                                         std::shared_ptr<Database> db,
                                                         const std::filesystem::path& drive) {
    auto clock = std::make_shared<SystemClock>();
    FolderStructure parts;
    parts.db = db;
    parts.clock = clock;
    parts.suppression = std::make_shared<UnwatchedSuppression>();
    CloudFilterSettings settings;
    settings.clock = clock;
    auto filter = std::make_shared<CloudFilter>(cloud_files::make_unavailable_cloud_files(),
                                                settings, *parts.suppression);
    filter->set_context({api, db});
    parts.attributes = make_xattr_file_attributes();
    parts.files = make_system_file_ops();
    SyncEngineParts engine_parts;
    engine_parts.api = std::move(api);
    engine_parts.db = std::move(db);
    engine_parts.drive_root = drive;
    engine_parts.offline = std::make_shared<OfflineManager>();
    engine_parts.drive = std::make_shared<DriveTreeOps>(std::move(parts), std::move(filter));
    engine_parts.clock = clock;
    return std::make_shared<SyncEngine>(std::move(engine_parts));
}

}  // namespace quorvy::test
