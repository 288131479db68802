// The on-demand drive's speed, in one run, against the dev service on loopback:
//   1. hydration: a placeholder read through the mount (download + transfer into the file) vs
//      curl fetching the same object from the same service, at two sizes: the time to the first
//      bytes and to the whole file;
//   2. a hydrated file read through the mount vs the backing file read directly (page cache warm);
//   3. `ls -l` of a folder of placeholders through the mount vs the same listing of the backing
//      folder;
//   4. memory: the client's peak resident size after hydrating a quarter of the size and then the
//      full size (flat means no file is ever held in memory).
//
//   bench/drive.sh [--size-mib N] [--large-mib N] [--placeholders N]
//                                                       (defaults: 64 MiB, 1024 MiB, 10000)
//
// The service runs in this process; the client side runs in a child (this program again) so that
// the memory figures are the client's alone.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "database/connection.h"
#include "dev_service/dev_service.h"
#include "platform/cloud_files/fuse_backend.h"
#include "platform/secret_store.h"
#include "services/api_client.h"
#include "services/api_endpoints.h"
#include "sync/drive/cloud_filter.h"
#include "sync/engine/drive_tree_ops.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvy;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// Runs a program and waits for it; its standard output goes to `out` when given, else to
// /dev/null when `quiet`. The exit status, or -1.
int run_program(const std::vector<std::string>& argv, std::string* out = nullptr,
                bool quiet = false) {
    // Built before the fork: the child of a threaded process may only exec.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int pipe_fds[2] = {-1, -1};
    if (out != nullptr && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    const int null_fd = quiet ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (out != nullptr) ::dup2(pipe_fds[1], STDOUT_FILENO);
        if (null_fd >= 0) ::dup2(null_fd, STDOUT_FILENO);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    if (null_fd >= 0) ::close(null_fd);
    if (out != nullptr) {
        ::close(pipe_fds[1]);
        char buffer[4096];
        for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
            out->append(buffer, static_cast<std::size_t>(n));
        }
        ::close(pipe_fds[0]);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Args {
    long size_mib = 64;
    long large_mib = 1024;
    long placeholders = 10000;
};

struct Timing {
    double first_s = 1e9;  // to the first 64 KiB
    double whole_s = 1e9;
};

// Reads a file as a program would (1 MiB reads) and times the first bytes and the whole.
Timing timed_read(const std::string& path, long long expected, int& status) {
    Timing t;
    const auto start = Clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        status = 1;
        return t;
    }
    std::vector<char> buffer(1 << 20);
    long long total = 0;
    // The first read asks for 64 KiB only: what a viewer needs to show a file's start.
    for (std::size_t want = 64 * 1024;; want = buffer.size()) {
        const auto n = ::read(fd, buffer.data(), want);
        if (n <= 0) {
            if (n < 0) total = -1;
            break;
        }
        if (total == 0) t.first_s = seconds_since(start);
        total += n;
    }
    ::close(fd);
    t.whole_s = seconds_since(start);
    if (total != expected) status = 1;
    return t;
}

// curl of the object behind `url` into `target`: time to the first byte and to the whole.
Timing timed_curl(const std::string& url, const std::string& target, int& status) {
    Timing t;
    std::string out;
    const auto start = Clock::now();
    const int rc = run_program(
        {"curl", "-s", "-f", "--max-time", "300", "-o", target, "-w", "%{time_starttransfer}", url},
        &out);
    t.whole_s = seconds_since(start);
    t.first_s = std::strtod(out.c_str(), nullptr);
    if (rc != 0) {
        fmt::print("curl failed ({}); it must be installed (Debian package curl)\n", rc);
        status = 1;
    }
    return t;
}

// ---- the client side (child) ----

struct HydrationFigures {
    Timing mount;
    Timing curl;
    Timing curl_file;  // curl writing a file on the drive's disk, as a hydration must
};

int client(const Args& args, const std::string& base_url, const std::string& token,
           const std::string& small_id, const std::string& big_id, const std::string& large_id) {
    const auto work = fs::temp_directory_path() / fmt::format("quorvy-bench-{}", ::getpid());
    const auto drive = work / "Drive";
    fs::create_directories(drive / "General");
    fs::create_directories(drive / "List");
    // Opened before the mount: the only way to the backing files afterwards.
    const int backing = ::open(drive.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const auto backing_dir = fmt::format("/proc/{}/fd/{}", ::getpid(), backing);

    ApiClientOptions options;
    options.base_url = base_url;
    options.desktop_secret = dev_service::kTestDesktopSecret;
    options.secret_store = std::make_shared<MemorySecretStore>();
    auto api = std::make_shared<ApiClient>(options);
    api->set_access_token(token);
    auto db = open_database(work / "bench.db");
    if (!db) return 1;

    CloudFilterSettings settings;
    settings.connect_attempts = 1;
    UnwatchedSuppression suppression;
    CloudFilter filter(cloud_files::make_fuse_cloud_files(), settings, suppression);
    filter.set_context({api, *db});
    if (!filter.start_sync_root(drive)) {
        fmt::print("skipped: a FUSE file system cannot be mounted here\n");
        fs::remove_all(work);
        return 0;
    }
    int status = 0;
    const auto dehydrate = [&](const std::string& path) {
        auto dropped = filter.backend().dehydrate_placeholder(path);
        for (int i = 0; i < 100 && !dropped; ++i) {  // the last close arrives late
            ::usleep(10000);
            dropped = filter.backend().dehydrate_placeholder(path);
        }
        if (!dropped) status = 1;
    };
    // Each figure is the best of a few runs (the machine may be busy with other work); a large
    // file is fetched once.
    const auto hydrate = [&](const std::string& name, const std::string& id, long long size) {
        filter.ensure_placeholder(drive, "General\\" + name, size, id);
        const auto path = (drive / "General" / name).string();
        HydrationFigures best;
        const int runs = size > 256LL * 1024 * 1024 ? 1 : 3;
        for (int run = 0; run < runs; ++run) {
            if (run > 0) dehydrate(path);
            const auto mount = timed_read(path, size, status);
            best.mount.first_s = std::min(best.mount.first_s, mount.first_s);
            best.mount.whole_s = std::min(best.mount.whole_s, mount.whole_s);
            auto url = api::get_download_url<UrlData>(*api, id);
            if (!url) {
                status = 1;
                continue;
            }
            const auto curl = timed_curl(url->url, "/dev/null", status);
            best.curl.first_s = std::min(best.curl.first_s, curl.first_s);
            best.curl.whole_s = std::min(best.curl.whole_s, curl.whole_s);
            const auto copy = (work / "curl-copy").string();
            const auto curl_file = timed_curl(url->url, copy, status);
            best.curl_file.whole_s = std::min(best.curl_file.whole_s, curl_file.whole_s);
            fs::remove(copy);
        }
        const double mib = static_cast<double>(size) / (1024.0 * 1024.0);
        fmt::print(
            "hydration of {:.0f} MiB through the mount: first bytes {:.1f} ms, whole {:.3f} s "
            "({:.0f} MiB/s)\n",
            mib, best.mount.first_s * 1e3, best.mount.whole_s, mib / best.mount.whole_s);
        fmt::print(
            "  curl of the same object:       first byte {:.1f} ms, whole {:.3f} s "
            "({:.0f} MiB/s)\n",
            best.curl.first_s * 1e3, best.curl.whole_s, mib / best.curl.whole_s);
        fmt::print("  hydration / curl throughput:   {:.2f} (aim >= 0.8, first bytes <= 50 ms)\n",
                   best.curl.whole_s / best.mount.whole_s);
        fmt::print(
            "  curl into a file on the same disk: whole {:.3f} s; hydration / that: {:.2f}\n",
            best.curl_file.whole_s, best.curl_file.whole_s / best.mount.whole_s);
        return path;
    };
    const auto size = args.size_mib * 1024 * 1024;
    {
        const long before = peak_rss_kib();
        hydrate("small.bin", small_id, size / 4);
        const long after_small = peak_rss_kib();
        const auto big_path = hydrate("big.bin", big_id, size);
        const long after_big = peak_rss_kib();

        // Both warm: the kernel keeps the pages of a hydrated file across opens. A warm read of a
        // few tens of MiB takes milliseconds: the best of several.
        double hydrated_s = 1e9, backing_s = 1e9;
        const auto best_warm_read = [&](const std::string& path, double& best) {
            timed_read(path, size, status);
            for (int i = 0; i < 15; ++i)
                best = std::min(best, timed_read(path, size, status).whole_s);
        };
        best_warm_read(big_path, hydrated_s);
        best_warm_read(backing_dir + "/General/big.bin", backing_s);
        const double mib = static_cast<double>(args.size_mib);
        fmt::print("hydrated read through the mount:      {:.0f} MiB/s\n", mib / hydrated_s);
        fmt::print("backing file read directly:           {:.0f} MiB/s\n", mib / backing_s);
        fmt::print("mount / backing read ratio:           {:.2f} (aim >= 0.5)\n",
                   backing_s / hydrated_s);
        fmt::print(
            "peak resident size: {} KiB at start, {} KiB after {} MiB, {} KiB after {} MiB\n",
            before, after_small, args.size_mib / 4, after_big, args.size_mib);
        dehydrate(big_path);
    }
    hydrate("large.bin", large_id, args.large_mib * 1024 * 1024);
    fmt::print("peak resident size after {} MiB: {} KiB\n", args.large_mib, peak_rss_kib());
    dehydrate((drive / "General" / "large.bin").string());
    {
        std::vector<cloud_files::PlaceholderSpec> specs;
        for (long i = 0; i < args.placeholders; ++i) {
            specs.push_back({fmt::format("file-{:05}.pdf", i), 1000 + i, fmt::format("id-{}", i),
                             1700000000, true});
        }
        filter.backend().create_placeholders(drive / "List", specs);
        // `ls -l` asks for each entry's attributes and security labels: the whole metadata path.
        const auto ls = [&](const std::string& dir) {
            double first = 0, best = 1e9;
            for (int run = 0; run < 3; ++run) {
                const auto start = Clock::now();
                if (run_program({"ls", "-l", dir}, nullptr, true) != 0) status = 1;
                best = std::min(best, seconds_since(start));
                if (run == 0) first = best;
            }
            return std::pair(first, best);
        };
        const auto [mount_first, mount_best] = ls((drive / "List").string());
        const auto [backing_first, backing_best] = ls(backing_dir + "/List");
        fmt::print("ls -l of {} placeholders through the mount: {:.3f} s (first {:.3f} s)\n",
                   args.placeholders, mount_best, mount_first);
        fmt::print("ls -l of the backing folder:                {:.3f} s (first {:.3f} s)\n",
                   backing_best, backing_first);
        fmt::print("mount / backing listing time:               {:.2f} (aim <= 2)\n",
                   mount_best / backing_best);
        // Every entry shows its logical size.
        long sized = 0;
        long long total = 0;
        if (DIR* dir = ::opendir((drive / "List").c_str())) {
            while (const dirent* entry = ::readdir(dir)) {
                struct stat st {};
                if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISREG(st.st_mode)) {
                    ++sized;
                    total += st.st_size;
                }
            }
            ::closedir(dir);
        }
        const long long expected =
            args.placeholders * 1000LL + args.placeholders * (args.placeholders - 1) / 2;
        if (sized != args.placeholders || total != expected) {
            fmt::print("listing: {} files of {} bytes, expected {} of {}\n", sized, total,
                       args.placeholders, expected);
            status = 1;
        }
    }
    filter.stop_sync_root(drive);
    ::close(backing);
    fs::remove_all(work);
    return status;
}

// ---- the service side (parent) ----

int service_side(const Args& args, const char* self) {
    if (!cloud_files::fuse_backend_usable()) {
        fmt::print(
            "skipped: FUSE cannot mount here (/dev/fuse not usable, or neither root nor "
            "fusermount3)\n");
        return 0;
    }
    nlohmann::json fixture = {
        {"account", {{"_id", "account-1"}, {"name", "Bench"}}},
        {"users",
         {{{"_id", "user-1"}, {"email", "b@example.test"}, {"name", "B"}, {"password", "x"}}}},
        {"contacts", nlohmann::json::array()},
        {"companies", nlohmann::json::array()},
        {"folders", nlohmann::json::array()},
        {"files",
         {{{"_id", "small"},
           {"name", "small.bin"},
           {"size", static_cast<std::uint64_t>(args.size_mib * 1024 * 1024 / 4)}},
          {{"_id", "big"},
           {"name", "big.bin"},
           {"size", static_cast<std::uint64_t>(args.size_mib * 1024 * 1024)}},
          {{"_id", "large"},
           {"name", "large.bin"},
           {"size", static_cast<std::uint64_t>(args.large_mib * 1024 * 1024)}}}},
        {"locks", nlohmann::json::array()},
    };
    auto service = dev_service::DevService::create(fixture);
    if (!service) {
        fmt::print(stderr, "dev service: {}\n", service.error());
        return 1;
    }
    if (!(*service)->start()) return 1;
    auto tokens = (*service)->sign_in_directly("user-1");
    if (!tokens) {
        fmt::print(stderr, "sign-in: {}\n", tokens.error());
        return 1;
    }
    ::setenv("QUORVY_BENCH_TOKEN", tokens->access_token.c_str(), 1);
    return run_program({self, "--client", (*service)->api_base_url(), "small", "big", "large",
                        "--size-mib", std::to_string(args.size_mib), "--large-mib",
                        std::to_string(args.large_mib), "--placeholders",
                        std::to_string(args.placeholders)});
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--size-mib" || arg == "--large-mib" || arg == "--placeholders") &&
            i + 1 < argc) {
            const long value = std::strtol(argv[++i], nullptr, 10);
            if (value <= 0) {
                fmt::print(stderr, "{} needs a positive number\n", arg);
                return 2;
            }
            (arg == "--size-mib"    ? args.size_mib
             : arg == "--large-mib" ? args.large_mib
                                    : args.placeholders) = value;
        } else {
            rest.push_back(arg);
        }
    }
    if (!rest.empty() && rest[0] == "--client" && rest.size() == 5) {
        const char* token = std::getenv("QUORVY_BENCH_TOKEN");
        return client(args, rest[1], token ? token : "", rest[2], rest[3], rest[4]);
    }
    if (!rest.empty()) {
        fmt::print(stderr,
                   "usage: drive_bench [--size-mib N] [--large-mib N] [--placeholders N]\n");
        return 2;
    }
    return service_side(args, "/proc/self/exe");
}
