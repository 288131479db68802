// Applies a delta of K changes to a drive of N files built from a snapshot (stub mode) and
// compares the rate per change with the build's rate per file. The delta mixes updates in
// place, renames and deletions of files.
//
//   sync_delta_bench [--files N] [--folders M] [--changes K] [--dir PATH]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "database/connection.h"
#include "platform/cloud_files/unavailable_backend.h"
#include "sync/engine/drive_tree_ops.h"
#include "sync/remote/remote_changes.h"
#include "sync/tree/folder_structure.h"
#include "test_support/temp_dir.h"

namespace {

using namespace quorvy;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// All three numbers are used as divisors below, so each must be above zero. The defaults give 20
// files to a folder and one change for every tenth file.
struct Options {
    long files = 100'000;
    long folders = 5'000;
    long changes = 10'000;
    fs::path dir;
};

constexpr long kContacts = 100;

// Builds the record from the index alone, so make_delta can call it again and get the same id,
// folder and size the snapshot held. Files go round the folders: with 5,000 folders, file 5,003
// lands in folder-3.
RemoteFile file_record(long i, long folders) {
    RemoteFile file;
    file.id = "file-" + std::to_string(i);
    file.name = "Document " + std::to_string(i) + ".pdf";
    file.folder_id = "folder-" + std::to_string(i % folders);
    file.account = "acct";
    file.size = 1000 + i;
    file.mime_type = "application/pdf";
    file.updated_at = "2024-01-01T00:00:00.000Z";
    return file;
}

ChangesResponse make_snapshot(const Options& o) {
    ChangesResponse s;
    s.contacts = std::vector<RemoteContact>{};
    for (long c = 0; c < kContacts; ++c)
        s.contacts->push_back({"contact-" + std::to_string(c), "First" + std::to_string(c), "Last",
                               "individual", std::nullopt});
    // Folders come in groups of five: a top folder tied to a contact, then up to four children. A
    // parent has a lower number than its children, so it stands before them in the list.
    for (long f = 0; f < o.folders; ++f) {
        RemoteFolder folder;
        folder.id = "folder-" + std::to_string(f);
        folder.name = "Folder " + std::to_string(f);
        folder.account = "acct";
        folder.updated_at = "2024-01-01T00:00:00.000Z";
        if (f % 5 == 0) {
            // f is a multiple of five here, so at most 20 of the 100 contacts get folders:
            // folder-105 goes to contact-5.
            folder.contact = "contact-" + std::to_string(f % kContacts);
        } else {
            // Rounds down to the group's top folder: f = 7 gives 7 - 2, so folder-5.
            folder.parent_id = "folder-" + std::to_string(f - f % 5);
        }
        s.folders.push_back(std::move(folder));
    }
    for (long i = 0; i < o.files; ++i) s.files.push_back(file_record(i, o.folders));
    return s;
}

// Half updated in place (a new version), a quarter renamed, a quarter deleted.
ChangesResponse make_delta(const Options& o, const ChangesResponse& snapshot) {
    ChangesResponse d;
    d.contacts = snapshot.contacts;
    // Spreads the changes over the whole drive: 100,000 files and 10,000 changes give a step of
    // 10, so change 3 hits file 30. With no more changes than files, no file is hit twice; with
    // more, the index wraps round.
    const long step = std::max(1L, o.files / o.changes);
    for (long k = 0; k < o.changes; ++k) {
        RemoteFile file = file_record((k * step) % o.files, o.folders);
        file.updated_at = "2024-02-01T00:00:00.000Z";
        switch (k % 4) {
            case 0:
            case 1:
                file.size = *file.size + 1;
                break;
            case 2:
                file.name = "Renamed " + std::to_string(k) + ".pdf";
                break;
            default:
                file.is_deleted = true;
        }
        d.files.push_back(std::move(file));
    }
    return d;
}

double seconds_since(Steady::time_point start) {
    return std::chrono::duration<double>(Steady::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    // Reads pairs of flag and value; an unknown flag is skipped with its value, and a last flag
    // without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--files") o.files = std::stol(argv[i + 1]);
        if (key == "--folders") o.folders = std::stol(argv[i + 1]);
        if (key == "--changes") o.changes = std::stol(argv[i + 1]);
        if (key == "--dir") o.dir = argv[i + 1];
    }
    TempDir temp;
    if (o.dir.empty()) o.dir = temp.path();
    auto db = open_database(o.dir / "delta.db");
    if (!db) return 2;
    FolderStructure ctx;
    ctx.drive_root = o.dir / "drive";
    ctx.db = *db;
    ctx.clock = std::make_shared<SystemClock>();
    // Must be set before the filter is made, because the filter's constructor is passed the object
    // behind this pointer.
    ctx.suppression = std::make_shared<UnwatchedSuppression>();
    auto filter = std::make_shared<CloudFilter>(cloud_files::make_unavailable_cloud_files(),
                                                CloudFilterSettings{}, *ctx.suppression);
    filter->set_context({nullptr, ctx.db});
    ctx.sync_root = filter;
    ctx.attributes = make_xattr_file_attributes();
    ctx.files = make_system_file_ops();

    const auto snapshot = make_snapshot(o);
    // Starts after the snapshot is made, so the cost of making test data stays out of the rate.
    auto started = Steady::now();
    const auto built = build_from_snapshot(ctx, snapshot);
    const double build_s = seconds_since(started);
    if (!built.errors.empty()) {
        std::fprintf(stderr, "build: %zu errors, first: %s\n", built.errors.size(),
                     built.errors.front().message.c_str());
        return 3;
    }

    const auto delta = make_delta(o, snapshot);
    started = Steady::now();
    const auto applied = apply_changes(ctx, delta);
    const double apply_s = seconds_since(started);
    if (!applied.errors.empty()) {
        std::fprintf(stderr, "delta: %zu errors, first: %s\n", applied.errors.size(),
                     applied.errors.front().message.c_str());
        return 4;
    }
    // k % 4 is 3 once in each full group of four: 10 changes hold 2 deletions (k = 3 and 7), which
    // is 10 / 4 rounded down. This catches a run that reports no errors but skipped work.
    const long expected_deleted = o.changes / 4;
    if (applied.files_deleted != static_cast<std::uint32_t>(expected_deleted)) return 5;

    const double build_rate = static_cast<double>(o.files) / build_s;
    const double apply_rate = static_cast<double>(o.changes) / apply_s;
    std::printf("snapshot build: %ld files in %.2f s (%.0f files/s)\n", o.files, build_s,
                build_rate);
    std::printf("delta apply:    %ld changes in %.2f s (%.0f changes/s)\n", o.changes, apply_s,
                apply_rate);
    std::printf("delta rate / build rate: %.2f (aim: at least 0.50)\n", apply_rate / build_rate);
    return 0;
}
