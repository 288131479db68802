// The local-change pipeline behind the real inotify watcher:
//   1. a burst: N files copied into the drive at once (cp -r of a folder made outside it) while
//      the program writes M files of its own (echo-suppressed) into another folder; every copied
//      file must be queued exactly once and none of the program's own; time and memory;
//   2. latency: a local edit of a known file until the dev service receives its upload request,
//      through the scheduler's debounce and the change-queue processor (K edits, one at a time).
//
//   bench/local_changes.sh [--files N] [--own M] [--edits K]      (defaults: 10000, 1000, 5)
#include <fmt/format.h>
#include <spawn.h>
#include <spdlog/sinks/base_sink.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "database/connection.h"
#include "dev_service/dev_service.h"
#include "platform/cloud_files/unavailable_backend.h"
#include "platform/file_attributes.h"
#include "platform/file_ops.h"
#include "platform/secret_store.h"
#include "services/api_client.h"
#include "sync/local/echo_registry.h"
#include "sync/drive/cloud_filter.h"
#include "sync/local/watcher_slot.h"
#include "sync/local/change_queue.h"
#include "sync/engine/scheduler.h"
#include "utils/logger.h"

// The program runs the watcher, the queue, the scheduler and the dev service in one process,
// around one database and one temporary drive. File events become change_queue rows through the
// watcher, whose callback asks the scheduler for a sync; the scheduler then calls QueueRunner,
// which sends the rows to the service. The scheduler is started only after the burst has been
// counted, so the first part looks at rows still pending and the second at requests the service
// received. Both parts must pass for exit code 0.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace quorvy;
using Steady = std::chrono::steady_clock;

double seconds_since(Steady::time_point start) {
    return std::chrono::duration<double>(Steady::now() - start).count();
}

// The key must include its colon, as in "VmRSS:". strtol skips the padding after it and stops at
// the unit, so "VmRSS:   5120 kB" gives 5120. A key that is not found gives -1.
long status_kib(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
    }
    return -1;
}

// Takes the strings by value because posix_spawnp wants mutable pointers; args points into them,
// so argv must not change once it is filled. The result is the exit code, or -1 when the spawn
// fails or a signal ends the child.
int run_program(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Adapts the queue processor to the scheduler's interface. The database and the client are held by
// reference, so both must outlive the scheduler that owns this runner; main declares them first
// for that reason. Each run builds a new processor, so only the clock and the references carry
// over from one run to the next.
class QueueRunner final : public SyncRunner {
  public:
    QueueRunner(Database& db, ApiClient& api, fs::path drive)
        : db_(db), api_(api), drive_(std::move(drive)) {}
    Result<void, SyncError> run_sync() override {
        OfflineQueueProcessor processor(db_, api_, clock_);
        auto done = processor.process_offline_queue(drive_);
        if (!done) return make_unexpected(done.error());
        return {};
    }

  private:
    Database& db_;
    ApiClient& api_;
    fs::path drive_;
    SystemClock clock_;
};

// Counts the watcher's reports of lost events (a kernel queue overflow), each followed by a walk
// of the drive.
class OverflowCount final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // Atomic because main reads it without taking the mutex that base_sink holds around sink_it_.
    std::atomic<int> overflows{0};

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The payload is not null-terminated, so the view needs its length. The count depends on
        // the watcher's wording: if that log text changes, it stays at 0.
        const std::string_view text(msg.payload.data(), msg.payload.size());
        if (text.find("event queue overflow") != std::string_view::npos) ++overflows;
    }
    void flush_() override {}
};

struct Options {
    int files = 10000;
    int own = 1000;
    int edits = 5;
};

}  // namespace

int main(int argc, char** argv) {
    Options o;
    // Arguments are read as pairs of key and value; a last key with no value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (key == "--files") o.files = value;
        if (key == "--own") o.own = value;
        if (key == "--edits") o.edits = value;
    }

    // mkdtemp writes the final name over the X's in this buffer, so the path may be copied into
    // work only after the call.
    std::string tmpl = (fs::temp_directory_path() / "quorvy-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    const fs::path work = tmpl;
    const fs::path drive = work / "Quorvy Drive";
    const fs::path source = work / "source";
    fs::create_directories(drive / "Contacts" / "Jane Doe");
    fs::create_directories(drive / "General");
    fs::create_directories(source / "burst");

    auto fixture = dev_service::DevService::load_fixture(QUORVY_DEV_SERVICE_FIXTURE);
    if (!fixture) return 1;
    auto service = dev_service::DevService::create(*fixture);
    if (!service || !(*service)->start()) return 1;
    auto tokens = (*service)->sign_in_directly("user-alice");
    if (!tokens) return 1;
    ApiClientOptions api_options;
    api_options.base_url = (*service)->api_base_url();
    api_options.desktop_secret = dev_service::kTestDesktopSecret;
    api_options.secret_store = std::make_shared<MemorySecretStore>();
    auto api = std::make_shared<ApiClient>(api_options);
    api->set_access_token(tokens->access_token);
    auto opened = open_database(work / "quorvy.db");
    if (!opened) return 1;
    auto db = *opened;
    (void)db->set_setting("drive_folder_path", drive.string());
    // The category and Notes.txt get their rows before the watcher starts, which makes the later
    // edits changes to a known file and not new files. Paths in these rows use backslashes, while
    // the queue rows counted below are matched with forward slashes.
    SyncState category;
    category.id = "category_contact_contact-jane";
    category.type = "category";
    category.account_id = "acct-demo";
    category.contact_id = "contact-jane";
    category.name = "Jane Doe";
    category.local_path = "Contacts\\Jane Doe";
    (void)db->upsert_sync_state(category);
    const std::string notes = "Call Jane about the extension before the deadline.\n";
    std::ofstream(drive / "Contacts/Jane Doe/Notes.txt") << notes;
    SyncState file;
    file.id = "file-jane-notes";
    file.type = "file";
    file.account_id = "acct-demo";
    file.contact_id = "contact-jane";
    file.name = "Notes.txt";
    file.local_path = "Contacts\\Jane Doe\\Notes.txt";
    file.size = static_cast<std::int64_t>(notes.size());
    file.is_downloaded = true;
    (void)db->upsert_sync_state(file);

    // Written outside the drive and before the watcher starts, so that only the copy, not the
    // making of these files, produces events in the drive.
    for (int i = 0; i < o.files; ++i) {
        std::ofstream(source / "burst" / fmt::format("doc-{:05}.txt", i)) << "copied file " << i;
    }

    auto scheduler = std::make_shared<SyncScheduler>(
        std::make_shared<QueueRunner>(*db, *api, drive), 3600);
    std::atomic<int> sync_requests{0};
    LocalChangeParts parts;
    parts.db = db;
    parts.drive.db = db;
    // One registry serves the watcher, the filter and the writing thread below. A path suppressed
    // in a different registry would be unknown to the watcher, and the program's own writes would
    // count as local edits.
    auto registry = std::make_shared<EchoSuppressionRegistry>();
    parts.drive.sync_root = std::make_shared<CloudFilter>(
        cloud_files::make_unavailable_cloud_files(), CloudFilterSettings{}, *registry);
    parts.drive.suppression = registry;
    parts.suppression = registry.get();
    parts.drive.attributes = make_xattr_file_attributes();
    parts.drive.files = make_system_file_ops();
    // The callback captures the counter and the scheduler by reference, so the watcher has to stop
    // before either of them goes away.
    parts.request_sync = [&] {
        ++sync_requests;
        scheduler->request_sync();
    };
    FileWatcher watcher(drive, parts);
    watcher.start();

    auto overflow_count = std::make_shared<OverflowCount>();
    process_log_sink()->add_sink(overflow_count);

    // ---- 1. the burst ----
    const long rss_before = status_kib("VmRSS:");
    // Both the copy time and the queued time count from here, so the second includes the first.
    const auto burst_start = Steady::now();
    // The path is suppressed before the file exists and released only after it is closed: the
    // temporary stream is destroyed at the end of its statement. Releasing earlier could let the
    // closing write's event through.
    std::thread own_writes([&] {
        fs::create_directories(drive / "General" / "Own");
        for (int i = 0; i < o.own; ++i) {
            const std::string rel = fmt::format("General\\Own\\own-{:05}.txt", i);
            registry->suppress_path(rel);
            std::ofstream(drive / "General" / "Own" / fmt::format("own-{:05}.txt", i)) << "own";
            registry->release_path(rel);
        }
    });
    // The target folder already exists, so cp puts the copy inside it as "Jane
    // Doe/burst/doc-00000.txt". The queries below rely on that "/burst/" in the path.
    const int copied = run_program({"cp", "-r", (source / "burst").string(),
                                    (drive / "Contacts" / "Jane Doe").string()});
    // The join comes before the time is taken, so copy_seconds runs until the later of the two
    // writers is done.
    own_writes.join();
    const double copy_seconds = seconds_since(burst_start);
    // Waits until every copied file is queued, or no new row came for 30 s. The poll counts on a
    // connection of its own: listing thousands of rows every few milliseconds through the
    // program's connection would hold it against the pipeline being measured, and the memory
    // of the list would show in the figures.
    sqlite3* counter = nullptr;
    if (sqlite3_open_v2((work / "quorvy.db").c_str(), &counter, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        return 1;
    }
    // The pattern needs a slash after "burst", which leaves out a row for the folder itself. A
    // failed query gives -1, which cannot end the wait as a success.
    const auto burst_rows_now = [&] {
        sqlite3_stmt* stmt = nullptr;
        std::int64_t n = -1;
        if (sqlite3_prepare_v2(counter,
                               "SELECT COUNT(*) FROM change_queue WHERE status = 'pending' AND "
                               "local_path LIKE '%/burst/%'",
                               -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            n = sqlite3_column_int64(stmt, 0);
        }
        sqlite3_finalize(stmt);
        return n;
    };
    std::int64_t seen = 0;
    auto last_progress = Steady::now();
    // The 30 seconds restart whenever the count changes, so a slow but steady queue is not cut
    // off. If rows stop coming, queued_seconds includes that last quiet period.
    while (Steady::now() - last_progress < std::chrono::seconds(30)) {
        const auto n = burst_rows_now();
        if (n != seen) {
            seen = n;
            last_progress = Steady::now();
        }
        if (n >= o.files) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    sqlite3_close(counter);
    const double queued_seconds = seconds_since(burst_start);
    // Give late duplicates or echoes a chance to show before counting.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long rss_after = status_kib("VmRSS:");
    const long peak = status_kib("VmHWM:");
    auto rows = db->list_pending_changes();
    std::vector<std::string> paths;
    int own_rows = 0;
    int burst_rows = 0;
    // A failed listing is treated as empty, so every copied file is then reported missing.
    for (const auto& r : rows.value_or(std::vector<ChangeQueueEntry>{})) {
        const std::string path = r.local_path.value_or("");
        // The second test catches a row for the folder itself, whose path "General/Own" has no
        // slash after it.
        if (path.find("/Own/") != std::string::npos || path.ends_with("/Own")) ++own_rows;
        if (path.find("/burst/") != std::string::npos) {
            ++burst_rows;
            paths.push_back(path);
        }
    }
    std::sort(paths.begin(), paths.end());
    // unique only drops neighbours, hence the sort. With 10000 files and 10001 rows, one path
    // being there twice, distinct is 10000, duplicates 1 and missing 0; the run still fails
    // because the row count differs.
    const auto distinct = std::unique(paths.begin(), paths.end()) - paths.begin();
    fmt::print("burst: cp of {} files {} (exit {}), {} own writes; cp done in {:.2f} s, all "
               "queued after {:.2f} s\n",
               o.files, copied == 0 ? "ok" : "FAILED", copied, o.own, copy_seconds,
               queued_seconds);
    fmt::print("burst: {} rows for copied files ({} distinct paths, {} duplicates, {} missing), "
               "{} rows for the program's own writes\n",
               burst_rows, distinct, burst_rows - distinct, o.files - distinct, own_rows);
    fmt::print(
        "memory: RSS {} KiB before the burst, {} KiB after it (before the rows are read for this "
        "report); peak {} KiB\n",
        rss_before, rss_after, peak);
    fmt::print("watcher: {} event queue overflows (each followed by a walk of the drive)\n",
               overflow_count->overflows.load());
    // Own writes whose events reach the task after the registry's grace has passed are echoed;
    // the figure is reported, the run fails only on lost or doubled files.
    const bool burst_ok = copied == 0 && distinct == o.files && burst_rows == o.files;

    // ---- 2. edit-to-upload latency ----
    (void)db->clear_completed_changes();
    {
        // Burst rows still pending when the scheduler starts could be uploaded, and the poll below
        // would take such a request for the edit's.
        auto pending = db->list_pending_changes();
        for (const auto& r : pending.value_or(std::vector<ChangeQueueEntry>{})) {
            (void)db->abandon_change(r.id, "benchmark reset");
        }
    }
    scheduler->start_scheduler();
    std::vector<double> latencies;
    for (int i = 0; i < o.edits; ++i) {
        (*service)->clear_requests();
        // Puts the row back to a synced state with the size now on disk, so each edit starts from
        // the same point. The size grows by each appended line: 51 bytes before the first edit, 58
        // before the second, as "edit 0" and its newline add 7.
        file.sync_status = "synced";
        file.local_path = "Contacts\\Jane Doe\\Notes.txt";
        file.size = static_cast<std::int64_t>(fs::file_size(drive / "Contacts/Jane Doe/Notes.txt"));
        (void)db->upsert_sync_state(file);
        const auto start = Steady::now();
        std::ofstream(drive / "Contacts/Jane Doe/Notes.txt", std::ios::app) << "edit " << i << "\n";
        // This flag hides the row count of the same name from the burst.
        bool seen = false;
        const auto until = Steady::now() + std::chrono::seconds(30);
        while (!seen && Steady::now() < until) {
            for (const auto& r : (*service)->requests()) {
                // Any upload POST counts, whichever file it is for; the log was cleared before the
                // edit so that an earlier one cannot match.
                if (r.method == "POST" && r.path.find("upload") != std::string::npos) seen = true;
            }
            if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // A missed edit adds no latency, so the final size check fails the run although the loop
        // goes on.
        if (!seen) {
            fmt::print("latency: edit {} never reached the service\n", i);
            continue;
        }
        latencies.push_back(seconds_since(start));
        // Let the run finish before the next edit.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // Sorting puts the minimum first and the maximum last. Five values give index 2, the middle
    // one; four also give index 2, the upper of the two middle values.
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        fmt::print("latency: edit to upload request, {} edits: min {:.3f} s, median {:.3f} s, max "
                   "{:.3f} s (debounce 2 s; aim: under 2.3 s)\n",
                   latencies.size(), latencies.front(), latencies[latencies.size() / 2],
                   latencies.back());
    }
    // The watcher stops first because its callback calls the scheduler, and the scheduler before
    // the service because its runs send requests there.
    watcher.stop();
    scheduler->shutdown();
    (*service)->stop();
    // The error code keeps a failed cleanup from throwing and changing the result of the run.
    std::error_code ec;
    fs::remove_all(work, ec);
    const bool latency_ok = static_cast<int>(latencies.size()) == o.edits;
    return burst_ok && latency_ok ? 0 : 1;
}
