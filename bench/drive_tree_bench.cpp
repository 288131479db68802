// Builds a drive of N files in M folders from a snapshot with the engine (stub mode: folders,
// stub files, attribute marks and rows), and with a minimal program doing the same directory,
// file, xattr and row writes into the same table with the same indexes and settings as the
// product's database; each in a child process of its own. Memory is measured from the moment
// the snapshot is in memory: the peak is reset then (/proc/self/clear_refs), and the figures are
// the peak during the build and the resident size at its end, both above that start. Prints
// files/s and memory side by side and as ratios.
//
//   drive_tree_bench [--files N] [--folders M] [--dir PATH]
#include <sqlite3.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "database/connection.h"
#include "platform/cloud_files/unavailable_backend.h"
#include "sync/drive/cloud_filter.h"
#include "sync/drive/sidecar.h"
#include "sync/tree/folder_structure.h"

namespace {

using namespace quorvy;
namespace fs = std::filesystem;

struct Options {
    long files = 100'000;
    long folders = 5'000;
    fs::path dir;
    std::string mode;  // "", "engine" or "minimal"
};

// Contacts own the folders: 100 contacts, each with a chain of folders below its category.
constexpr long kContacts = 100;

ChangesResponse make_snapshot(const Options& o) {
    ChangesResponse s;
    s.contacts = std::vector<RemoteContact>{};
    for (long c = 0; c < kContacts; ++c)
        s.contacts->push_back({"contact-" + std::to_string(c), "First" + std::to_string(c), "Last",
                               "individual", std::nullopt});
    for (long f = 0; f < o.folders; ++f) {
        RemoteFolder folder;
        folder.id = "folder-" + std::to_string(f);
        folder.name = "Folder " + std::to_string(f);
        folder.account = "acct";
        folder.updated_at = "2024-01-01T00:00:00.000Z";
        // Every fifth folder is top level below a contact; the others nest one level.
        if (f % 5 == 0) {
            folder.contact = "contact-" + std::to_string(f % kContacts);
        } else {
            folder.parent_id = "folder-" + std::to_string(f - f % 5);
        }
        s.folders.push_back(std::move(folder));
    }
    for (long i = 0; i < o.files; ++i) {
        RemoteFile file;
        file.id = "file-" + std::to_string(i);
        file.name = "Document " + std::to_string(i) + ".pdf";
        file.folder_id = "folder-" + std::to_string(i % o.folders);
        file.account = "acct";
        file.contact = "contact-" + std::to_string((i % o.folders) / 5 * 5 % kContacts);
        file.size = 1000 + i;
        file.mime_type = "application/pdf";
        file.updated_at = "2024-01-01T00:00:00.000Z";
        s.files.push_back(std::move(file));
    }
    return s;
}

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS").
long status_kb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    return -1;
}

// Sets the peak resident size back to the current one, so that VmHWM afterwards is the peak of
// what follows and not of building the snapshot.
bool reset_peak_rss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

int run_engine(const Options& o, const ChangesResponse& snapshot) {
    auto db = open_database(o.dir / "engine.db");
    if (!db) return 2;
    FolderStructure ctx;
    ctx.drive_root = o.dir / "engine";
    ctx.db = *db;
    ctx.clock = std::make_shared<SystemClock>();
    ctx.suppression = std::make_shared<UnwatchedSuppression>();
    auto filter = std::make_shared<CloudFilter>(cloud_files::make_unavailable_cloud_files(),
                                                CloudFilterSettings{}, *ctx.suppression);
    filter->set_context({nullptr, ctx.db});
    ctx.sync_root = filter;
    ctx.attributes = make_xattr_file_attributes();
    ctx.files = make_system_file_ops();
    const auto report = build_from_snapshot(ctx, snapshot);
    if (!report.errors.empty()) {
        std::fprintf(stderr, "engine: %zu errors, first: %s\n", report.errors.size(),
                     report.errors.front().message.c_str());
        return 3;
    }
    if (report.files_created != static_cast<std::uint32_t>(o.files)) return 4;
    auto count = (*db)->count_tracked_items();
    if (!count || *count != o.files + o.folders) return 5;
    return 0;
}

// The same writes without the engine: a folder per remote folder, a stub per file, a mark per
// contact folder, and the rows in two transactions.
int run_minimal(const Options& o, const ChangesResponse& snapshot) {
    const fs::path root = o.dir / "minimal";
    sqlite3* db = nullptr;
    if (sqlite3_open((o.dir / "minimal.db").c_str(), &db) != SQLITE_OK) return 2;
    // The product's settings, and its sync_state table with every index it keeps, taken from the
    // database the engine's run just made, so that both write into the same structure.
    sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", nullptr, nullptr,
                 nullptr);
    {
        sqlite3* product = nullptr;
        if (sqlite3_open_v2((o.dir / "engine.db").c_str(), &product, SQLITE_OPEN_READONLY,
                            nullptr) != SQLITE_OK)
            return 2;
        sqlite3_stmt* schema = nullptr;
        sqlite3_prepare_v2(product,
                           "SELECT sql FROM sqlite_master WHERE tbl_name = 'sync_state' AND sql "
                           "IS NOT NULL ORDER BY type DESC",  // the table before its indexes
                           -1, &schema, nullptr);
        int statements = 0;
        while (sqlite3_step(schema) == SQLITE_ROW) {
            const auto* sql = reinterpret_cast<const char*>(sqlite3_column_text(schema, 0));
            if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return 2;
            ++statements;
        }
        sqlite3_finalize(schema);
        sqlite3_close(product);
        if (statements == 0) return 2;
    }
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(db,
                           "INSERT OR REPLACE INTO sync_state (id, type, account_id, contact_id, "
                           "company_id, parent_id, name, local_path, remote_updated_at, "
                           "local_updated_at, size, mime_type, visibility, is_downloaded, "
                           "sync_status, last_synced_at, metadata_json) VALUES(?1,?2,?3,?4,NULL,"
                           "?5,?6,?7,?8,NULL,?9,?10,NULL,?11,'synced',?12,NULL)",
                           -1, &insert, nullptr) != SQLITE_OK)
        return 2;
    auto row = [&](const std::string& id, const char* type, const std::string& parent,
                   const std::string& name, const std::string& path, long size) {
        sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, type, -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, "acct", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 4, "contact", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 5, parent.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 6, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 7, path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 8, "2024-01-01T00:00:00.000Z", -1, SQLITE_STATIC);
        sqlite3_bind_int64(insert, 9, size);
        sqlite3_bind_text(insert, 10, "application/pdf", -1, SQLITE_STATIC);
        sqlite3_bind_int(insert, 11, 0);
        sqlite3_bind_text(insert, 12, "2024-01-01T00:00:00.000Z", -1, SQLITE_STATIC);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    };
    std::vector<std::string> folder_paths(snapshot.folders.size());
    for (long c = 0; c < kContacts; ++c) {
        const fs::path contact = root / "Contacts" / ("First" + std::to_string(c) + " Last");
        fs::create_directories(contact);
        ::setxattr(contact.c_str(), "user.quorvy.readonly", "1", 1, 0);
    }
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (std::size_t f = 0; f < snapshot.folders.size(); ++f) {
        const auto& folder = snapshot.folders[f];
        const std::string base = folder.parent_id
                                     ? folder_paths[std::stoul(folder.parent_id->substr(7))]
                                     : "Contacts/First" + std::to_string(f % kContacts) + " Last";
        folder_paths[f] = base + "/" + folder.name;
        fs::create_directory(root / folder_paths[f]);
        row(folder.id, "folder", folder.parent_id.value_or(""), folder.name, folder_paths[f], 0);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const auto& file : snapshot.files) {
        const std::string path =
            folder_paths[std::stoul(file.folder_id->substr(7))] + "/" + file.name;
        const std::string bytes = write_sidecar_metadata(sidecar_for(file));
        std::FILE* out = std::fopen((root / path).c_str(), "wbx");
        if (!out) return 3;
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
        row(file.id, "file", *file.folder_id, file.name, path, *file.size);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return 0;
}

struct Measured {
    double seconds = 0;
    long peak_kb = 0;   // the peak during the build, above the start
    long end_kb = 0;    // resident at the end of the build, above the start
    long start_kb = 0;  // resident with the snapshot in memory
    int status = 0;
};

// Runs one mode in a child process; the child writes "seconds peak_kb end_kb start_kb" to a
// pipe.
Measured measure(const Options& o, const std::string& mode, char** argv) {
    int fds[2];
    if (::pipe(fds) != 0) return {0, 0, 0, 0, 1};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 3);
        std::string files = std::to_string(o.files), folders = std::to_string(o.folders);
        std::string dir = o.dir.string();
        ::execl("/proc/self/exe", argv[0], "--mode", mode.c_str(), "--files", files.c_str(),
                "--folders", folders.c_str(), "--dir", dir.c_str(), nullptr);
        _exit(127);
    }
    ::close(fds[1]);
    char buffer[128] = {};
    const auto n = ::read(fds[0], buffer, sizeof buffer - 1);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Measured m;
    m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 99;
    if (n > 0)
        std::sscanf(buffer, "%lf %ld %ld %ld", &m.seconds, &m.peak_kb, &m.end_kb, &m.start_kb);
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--files")
            o.files = std::stol(argv[i + 1]);
        else if (key == "--folders")
            o.folders = std::stol(argv[i + 1]);
        else if (key == "--dir")
            o.dir = argv[i + 1];
        else if (key == "--mode")
            o.mode = argv[i + 1];
    }
    if (o.files < 1 || o.folders < 1) return 64;
    if (!o.mode.empty()) {
        const auto snapshot = make_snapshot(o);
        if (!reset_peak_rss()) return 6;
        const long start_kb = status_kb("VmRSS");
        const auto start = std::chrono::steady_clock::now();
        const int rc = o.mode == "engine" ? run_engine(o, snapshot) : run_minimal(o, snapshot);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const long peak_kb = status_kb("VmHWM") - start_kb;
        const long end_kb = status_kb("VmRSS") - start_kb;
        const std::string line = std::to_string(seconds) + " " + std::to_string(peak_kb) + " " +
                                 std::to_string(end_kb) + " " + std::to_string(start_kb) + "\n";
        (void)!::write(3, line.data(), line.size());
        return rc;
    }
    bool own_dir = o.dir.empty();
    if (own_dir) {
        std::string tmpl = (fs::temp_directory_path() / "quorvy-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) return 1;
        o.dir = tmpl;
    }
    const auto engine = measure(o, "engine", argv);
    const auto minimal = measure(o, "minimal", argv);
    if (own_dir) fs::remove_all(o.dir);
    if (engine.status != 0 || minimal.status != 0) {
        std::fprintf(stderr, "drive_tree_bench: engine exit %d, minimal exit %d\n", engine.status,
                     minimal.status);
        return 1;
    }
    const double engine_rate = o.files / engine.seconds;
    const double minimal_rate = o.files / minimal.seconds;
    auto per_file = [&](long kb) { return kb * 1024.0 / static_cast<double>(o.files); };
    std::printf("drive tree: %ld files in %ld folders (stub mode)\n", o.files, o.folders);
    std::printf("%-10s %10s %10s %12s %12s %16s\n", "", "seconds", "files/s", "peak MiB",
                "at end MiB", "peak bytes/file");
    for (const auto& [name, m, rate] :
         {std::tuple{"engine", engine, engine_rate}, std::tuple{"minimal", minimal, minimal_rate}})
        std::printf("%-10s %10.2f %10.0f %12.1f %12.1f %16.0f\n", name, m.seconds, rate,
                    m.peak_kb / 1024.0, m.end_kb / 1024.0, per_file(m.peak_kb));
    std::printf(
        "(memory above the start, with the snapshot in memory: engine %.1f MiB, minimal "
        "%.1f MiB resident then)\n",
        engine.start_kb / 1024.0, minimal.start_kb / 1024.0);
    std::printf("rate ratio engine/minimal: %.2f   engine peak above the start: %.0f bytes/file\n",
                engine_rate / minimal_rate, per_file(engine.peak_kb));
    return 0;
}
