/*
 * Turns drive paths into cloud placeholders through the sync root carried by the context.
 * ensure_placeholder looks at what stands at the path, decides whether to keep it, replace a stub
 * or create anew, and hands creation to create_placeholder. Folders are converted in place
 * instead. Both routes start the sync root first and leave the drive untouched when that fails.
 */
#include "sync/placeholders.h"

#include <chrono>

#include "sync/sidecar.h"
#include "utils/logger.h"

namespace quorvy {
namespace {

namespace cf = cloud_files;

const std::shared_ptr<spdlog::logger>& log() {
    static const auto logger = get_logger("quorvy_desktop_lib::sync::cloud_filter");
    return logger;
}

}  // namespace

Result<void, std::string> create_placeholder(FolderStructure& ctx,
                                             const std::filesystem::path& parent,
                                             const std::string& name, std::int64_t size,
                                             std::string_view identity) {
    cf::PlaceholderSpec spec;
    spec.name = name;
    spec.size = size;
    spec.identity = std::string(identity);
    spec.modified_unix_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(ctx.clock->now().time_since_epoch())
            .count();
    spec.mark_in_sync = true;
    // The batch holds one item, and errors come at two levels: the call as a whole, then the
    // item's own result. An empty result list is therefore reported as an error before front() is
    // read.
    auto results = ctx.sync_root->cloud_files().create_placeholders(parent, {&spec, 1});
    if (!results)
        return make_unexpected("create placeholders failed: " + results.error().message());
    if (results->size() != 1)
        return make_unexpected(std::string("placeholder creation result: none"));
    const auto& result = results->front();
    if (!result) return make_unexpected("placeholder creation result: " + result.error().message());
    return {};
}

Result<bool, std::string> ensure_placeholder(FolderStructure& ctx, std::string_view relative,
                                             std::int64_t size, std::string_view identity) {
    if (size < 0) return false;
    if (!ctx.sync_root->start(ctx.drive_root)) {
        ctx.sync_root->warn_unavailable();
        return false;
    }
    const auto full = ctx.absolute(relative);
    std::error_code ec;
    // The link itself is examined, so a dangling symlink still counts as an existing item. A
    // status that cannot be read is handled like a missing item and creation is tried.
    const auto status = std::filesystem::symlink_status(full, ec);
    if (!ec && std::filesystem::exists(status)) {
        auto state = ctx.sync_root->cloud_files().query_placeholder_state(full);
        // A failed state query does not end the call; the stub check then decides.
        if (state && state->is_placeholder) return true;
        if (!is_stub_file(full)) return true;  // real content (or unreadable): left as it is
        if (auto removed = ctx.files->remove_file(full); !removed)
            return make_unexpected("remove stale stub: " + removed.error().message());
    }
    if (!full.has_parent_path())
        return make_unexpected(std::string("placeholder path has no parent directory"));
    const auto parent = full.parent_path();
    (void)ctx.files->create_directories(parent);
    if (!full.has_filename())
        return make_unexpected(std::string("placeholder path has no file name"));
    // Stays in force until the function returns, so it covers the whole creation.
    ScopedSuppression quiet(*ctx.suppression, relative);
    auto created = create_placeholder(ctx, parent, full.filename().string(), size, identity);
    if (!created) return make_unexpected(created.error());
    return true;
}

void convert_folder_to_placeholder(FolderStructure& ctx, std::string_view relative,
                                   std::string_view identity) {
    if (!ctx.sync_root->start(ctx.drive_root)) return;
    const auto full = ctx.absolute(relative);
    std::error_code ec;
    // A symlink to a directory does not pass this test, so only real folders are converted. A
    // missing path fails it too.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(full, ec))) return;
    auto& cloud = ctx.sync_root->cloud_files();
    if (auto state = cloud.query_placeholder_state(full); state && state->is_placeholder) return;
    ScopedSuppression quiet(*ctx.suppression, relative);
    if (auto r = cloud.convert_to_placeholder(full, identity, true); !r) {
        log()->debug("cloud_filter: CfConvertToPlaceholder({}) failed: {}", relative,
                     r.error().message());
    } else {
        log()->debug("cloud_filter: converted folder to placeholder: {}", relative);
    }
}

}  // namespace quorvy
