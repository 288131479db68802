// The on-demand drive's speed, in one run, against the dev service on loopback:
//   1. hydration: a placeholder read through the mount (download + transfer into the file) vs
//      curl fetching the same object from the same service, as a throughput ratio;
//   2. a hydrated file read through the mount vs the backing file read directly (page cache warm);
//   3. listing a folder of placeholders through the mount (names, and names with sizes);
//   4. memory: the client's peak resident size after hydrating a quarter of the size and then the
//      full size (flat means no file is ever held in memory).
//
//   bench/drive.sh [--size-mib N] [--placeholders N]      (defaults: 64 MiB, 10000)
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
#include "sync/local/echo_registry.h"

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

// Reads a whole file with 1 MiB reads; the byte count, or -1. `open_s`, when given, gets the
// time the open took (for a placeholder: its fetch).
long long read_all(const std::string& path, double* open_s = nullptr) {
    const auto start = Clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (open_s != nullptr) *open_s = seconds_since(start);
    if (fd < 0) return -1;
    std::vector<char> buffer(1 << 20);
    long long total = 0;
    for (;;) {
        const auto n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            total = -1;
            break;
        }
        if (n == 0) break;
        total += n;
    }
    ::close(fd);
    return total;
}

int run_program(const std::vector<std::string>& argv) {
    // Built before the fork: the child of a threaded process may only exec.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Args {
    long size_mib = 64;
    long placeholders = 10000;
};

// ---- the client side (child) ----

int client(const Args& args, const std::string& base_url, const std::string& token,
           const std::string& small_id, const std::string& big_id) {
    const auto work = fs::temp_directory_path() / fmt::format("quorvy-bench-{}", ::getpid());
    const auto drive = work / "Drive";
    fs::create_directories(drive / "General");
    fs::create_directories(drive / "List");
    // Opened before the mount: the only way to the backing files afterwards.
    const int backing = ::open(drive.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);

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
    EchoSuppressionRegistry suppression;
    CloudFilter filter(cloud_files::make_fuse_cloud_files(), settings, suppression);
    filter.set_context({api, *db});
    if (!filter.start_sync_root(drive)) {
        fmt::print("skipped: a FUSE file system cannot be mounted here\n");
        fs::remove_all(work);
        return 0;
    }
    const auto size = args.size_mib * 1024 * 1024;
    int status = 0;
    {
        const long before = peak_rss_kib();
        filter.ensure_placeholder(drive, "General\\small.bin", size / 4, small_id);
        filter.ensure_placeholder(drive, "General\\big.bin", size, big_id);
        const auto small_path = (drive / "General" / "small.bin").string();
        const auto big_path = (drive / "General" / "big.bin").string();

        if (read_all(small_path) != size / 4) status = 1;
        const long after_small = peak_rss_kib();
        // Each figure is the best of three runs: the machine may be busy with other work.
        double mount_s = 1e9, fetch_s = 0, curl_s = 1e9, hydrated_s = 1e9, backing_s = 1e9;
        // A warm read of a few tens of MiB takes milliseconds: each run keeps the best of several.
        const auto best_warm_read = [&](const std::string& path, double& best) {
            read_all(path);
            for (int i = 0; i < 5; ++i) {
                const auto start = Clock::now();
                if (read_all(path) != size) status = 1;
                best = std::min(best, seconds_since(start));
            }
        };
        const auto backing_path = fmt::format("/proc/self/fd/{}/General/big.bin", backing);
        for (int run = 0; run < 3; ++run) {
            if (run > 0) {
                auto dropped = filter.backend().dehydrate_placeholder(big_path);
                for (int i = 0; i < 100 && !dropped; ++i) {  // the last close arrives late
                    ::usleep(10000);
                    dropped = filter.backend().dehydrate_placeholder(big_path);
                }
                if (!dropped) status = 1;
            }
            auto start = Clock::now();
            double open_s = 0;
            if (read_all(big_path, &open_s) != size) status = 1;
            if (const double took = seconds_since(start); took < mount_s) {
                mount_s = took;
                fetch_s = open_s;
            }

            auto url = api::get_download_url<UrlData>(*api, big_id);
            start = Clock::now();
            const int curl = url ? run_program({"curl", "-s", "-f", "--max-time", "120", "-o",
                                                "/dev/null", url->url})
                                 : 1;
            curl_s = std::min(curl_s, seconds_since(start));
            if (curl != 0) {
                fmt::print("curl failed ({}); it must be installed (Debian package curl)\n", curl);
                status = 1;
            }

            // Both warm: the kernel keeps the pages of a hydrated file across opens.
            best_warm_read(big_path, hydrated_s);
            best_warm_read(backing_path, backing_s);
        }
        const long after_big = peak_rss_kib();
        const double mib = static_cast<double>(args.size_mib);
        fmt::print("hydration of {} MiB through the mount: {:.3f} s ({:.0f} MiB/s)\n", mib, mount_s,
                   mib / mount_s);
        fmt::print("  of which the fetch (open):          {:.3f} s, the read after it {:.3f} s\n",
                   fetch_s, mount_s - fetch_s);
        fmt::print("curl of the same object:              {:.3f} s ({:.0f} MiB/s)\n", curl_s,
                   mib / curl_s);
        fmt::print("hydration / curl throughput ratio:    {:.2f} (aim >= 0.7)\n", curl_s / mount_s);
        fmt::print("hydrated read through the mount:      {:.0f} MiB/s\n", mib / hydrated_s);
        fmt::print("backing file read directly:           {:.0f} MiB/s\n", mib / backing_s);
        fmt::print("mount / backing read ratio:           {:.2f} (aim >= 0.5)\n",
                   backing_s / hydrated_s);
        fmt::print(
            "peak resident size: {} KiB at start, {} KiB after {} MiB, {} KiB after {} MiB\n",
            before, after_small, args.size_mib / 4, after_big, args.size_mib);
    }
    {
        std::vector<cloud_files::PlaceholderSpec> specs;
        for (long i = 0; i < args.placeholders; ++i) {
            specs.push_back({fmt::format("file-{:05}.pdf", i), 1000 + i, fmt::format("id-{}", i),
                             1700000000, true});
        }
        filter.backend().create_placeholders(drive / "List", specs);
        auto start = Clock::now();
        long names = 0;
        if (DIR* dir = ::opendir((drive / "List").c_str())) {
            while (::readdir(dir) != nullptr) ++names;
            ::closedir(dir);
        }
        const double names_s = seconds_since(start);
        start = Clock::now();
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
        const double sized_s = seconds_since(start);
        if (sized != args.placeholders) status = 1;
        fmt::print(
            "listing {} placeholders: names {:.3f} s, names and sizes {:.3f} s "
            "(logical sizes add up to {} bytes)\n",
            sized, names_s, sized_s, total);
        (void)names;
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
           {"size", static_cast<std::uint64_t>(args.size_mib * 1024 * 1024)}}}},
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
    return run_program({self, "--client", (*service)->api_base_url(), "small", "big", "--size-mib",
                        std::to_string(args.size_mib), "--placeholders",
                        std::to_string(args.placeholders)});
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--size-mib" || arg == "--placeholders") && i + 1 < argc) {
            const long value = std::strtol(argv[++i], nullptr, 10);
            if (value <= 0) {
                fmt::print(stderr, "{} needs a positive number\n", arg);
                return 2;
            }
            (arg == "--size-mib" ? args.size_mib : args.placeholders) = value;
        } else {
            rest.push_back(arg);
        }
    }
    if (!rest.empty() && rest[0] == "--client" && rest.size() == 4) {
        const char* token = std::getenv("QUORVY_BENCH_TOKEN");
        return client(args, rest[1], token ? token : "", rest[2], rest[3]);
    }
    if (!rest.empty()) {
        fmt::print(stderr, "usage: drive_bench [--size-mib N] [--placeholders N]\n");
        return 2;
    }
    return service_side(args, "/proc/self/exe");
}
