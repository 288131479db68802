// Placeholder operations of the drive and the migration of legacy stub files.
#include "database/connection.h"
#include "sync/drive/cloud_filter.h"
#include "sync/drive/sidecar.h"
#include "utils/clock.h"
#include "utils/drive_path.h"
#include "utils/logger.h"

namespace quorvy {
namespace {

namespace fs = std::filesystem;
namespace cf = cloud_files;

constexpr auto log = target_logger<"quorvy_desktop_lib::sync::cloud_filter">;

}  // namespace

// True means that the path needs no more work: a placeholder was created or already stood there,
// or something else was found and left alone. False means that no placeholder was attempted,
// because the size is negative or the sync root did not start. Later failures to remove the stub
// or create the placeholder come back as errors.
Result<bool, std::string> CloudFilter::ensure_placeholder(const fs::path& root,
                                                          std::string_view relative_path,
                                                          std::int64_t size,
                                                          std::string_view identity) {
    if (size < 0) return false;
    if (!start_sync_root(root)) {
        warn_cloud_filter_unavailable();
        return false;
    }
    const auto full = to_native_path(root, relative_path);
    // From the stub's removal to the placeholder's creation: neither is a user's change.
    ScopedSuppression own_write(suppression_, relative_path);
    std::error_code ec;
    // The link itself is examined, not its target, so even a dangling link counts as something
    // standing at the path. is_stub_file does not follow links either, so a link is left in place.
    const auto status = fs::symlink_status(full, ec);
    if (!ec && fs::exists(status)) {
        // A failed state query does not end the call; the stub test then decides.
        if (auto state = backend_->query_placeholder_state(full); state && state->is_placeholder) {
            return true;
        }
        // Unreadable, a folder, or real content: left as it is.
        if (!is_stub_file(full)) return true;
        // fs::remove can return false without setting an error code when nothing was there to
        // remove, hence both tests and the two message endings.
        if (!fs::remove(full, ec) || ec) {
            return make_unexpected("remove stale stub: " + (ec ? ec.message() : "not removed"));
        }
    }
    const auto parent = full.parent_path();
    if (parent.empty())
        return make_unexpected(std::string("placeholder path has no parent directory"));
    fs::create_directories(parent, ec);
    const auto name = full.filename().string();
    if (name.empty()) return make_unexpected(std::string("placeholder path has no file name"));
    if (auto created = create_placeholder(parent, name, size, identity); !created) {
        return make_unexpected(created.error());
    }
    return true;
}

// Submits a batch of one entry. The checks go from the whole call, to the number of results, to
// the entry's own outcome, and each has its own error text.
Result<void, std::string> CloudFilter::create_placeholder(const fs::path& parent,
                                                          const std::string& name,
                                                          std::int64_t size,
                                                          std::string_view identity) {
    cf::PlaceholderSpec spec;
    // The bare file name goes into the spec; the folder is passed separately as `parent`.
    spec.name = name;
    spec.size = size;
    spec.identity = std::string(identity);
    // The placeholder's modification time is the moment of creation, not the remote file's date,
    // which this method is not given.
    spec.modified_unix_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(wall_now().time_since_epoch()).count();
    spec.mark_in_sync = true;
    // The span points at the local `spec`, which stays alive throughout the call.
    auto results = backend_->create_placeholders(parent, std::span(&spec, 1));
    if (!results)
        return make_unexpected("CfCreatePlaceholders failed: " + results.error().message());
    if (results->size() != 1)
        return make_unexpected(std::string("placeholder creation result: none"));
    const auto& outcome = results->front();
    // A successful call can still carry a failed entry, so the outcome is checked separately from
    // `results`.
    if (!outcome)
        return make_unexpected("placeholder creation result: " + outcome.error().message());
    return {};
}

// Best effort: nothing is returned, and a failed conversion only leaves a debug line.
void CloudFilter::convert_folder_to_placeholder(const fs::path& root,
                                                std::string_view relative_path,
                                                std::string_view identity) {
    if (!start_sync_root(root)) return;
    const auto full = to_native_path(root, relative_path);
    std::error_code ec;
    // Also covers a missing path, a plain file and a link to a folder, since none of these has a
    // directory's own status.
    if (!fs::is_directory(fs::symlink_status(full, ec))) return;
    if (auto state = backend_->query_placeholder_state(full); state && state->is_placeholder) {
        return;  // converted before
    }
    const std::string rel(relative_path);
    cf::CfResult<void> converted;
    {
        // The inner scope limits the suppression to the conversion; the path is released before
        // the outcome is logged.
        ScopedSuppression own_write(suppression_, rel);
        converted = backend_->convert_to_placeholder(full, identity, true);
    }
    if (!converted) {
        log()->debug("cloud_filter: CfConvertToPlaceholder({}) failed: {}", rel,
                     converted.error().message());
    } else {
        log()->debug("cloud_filter: converted folder to placeholder: {}", rel);
    }
}

bool CloudFilter::is_managed_file(const fs::path& path) {
    // The qualifier is needed: without it the name would find this one-argument member instead of
    // the free function.
    return quorvy::is_managed_file(*backend_, path);
}

// Walks the stored file rows and lets ensure_placeholder replace the stubs. A row that fails or
// gives false is not counted, and the loop goes on with the next one.
void CloudFilter::migrate_legacy_stubs(const fs::path& root, Database& db) {
    if (!start_sync_root(root)) return;
    auto rows = db.list_file_states();
    if (!rows) {
        log()->warn("cloud_filter: migrate could not list files: {}", rows.error());
        return;
    }
    std::size_t count = 0;
    for (const auto& row : *rows) {
        // A row without a size stays a stub: a placeholder of a guessed size could never open.
        if (row.type != "file" || row.is_downloaded || !row.local_path || row.local_path->empty() ||
            !row.size || *row.size < 0) {
            continue;
        }
        // Tests for an error first, then for false. Rows whose path needed no change also give
        // true and are counted.
        if (auto done = ensure_placeholder(root, *row.local_path, *row.size, row.id);
            done && *done) {
            ++count;
        }
    }
    if (count > 0) log()->debug("cloud_filter: migrated {} legacy stub(s) to placeholders", count);
}

}  // namespace quorvy
