// Starts the real program in an empty home and checks what it leaves behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/temp_dir.h"
#include "utils/time_format.h"

namespace quorvy {
namespace {

struct Home {
    TempDir dir;
    std::filesystem::path app() const { return dir.path() / "data" / "com.quorvy.desktop"; }
    std::filesystem::path log_file() const {
        return app() / "logs" /
               ("quorvy-desktop.log." + format_utc_date(std::chrono::system_clock::now()));
    }
};

std::string slurp(const std::filesystem::path& p);

// The real program, offscreen, in its own home; ended with SIGTERM unless it ends by itself.
class Program {
  public:
    Program(const Home& home, const std::vector<std::string>& args) {
        const auto root = home.dir.path().string();
        std::filesystem::create_directories(root + "/run");
        std::filesystem::permissions(root + "/run", std::filesystem::perms::owner_all);
        std::vector<std::string> env = {
            "HOME=" + root, "XDG_DATA_HOME=" + root + "/data", "XDG_CACHE_HOME=" + root + "/cache",
            "XDG_CONFIG_HOME=" + root + "/config", "XDG_RUNTIME_DIR=" + root + "/run", "NO_COLOR=1",
            "QT_QPA_PLATFORM=offscreen", "QTWEBENGINE_DISABLE_SANDBOX=1",
            // Qt WebEngine's own leaks are not ours to report.
            "ASAN_OPTIONS=detect_leaks=0:new_delete_type_mismatch=0"};
        if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> argv{const_cast<char*>(QUORVY_PROGRAM_PATH)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~Program() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // The exit status once it ended by itself within `timeout`, else none.
    std::optional<int> wait_exit(std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }

    void terminate() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        exited_ = true;
    }

  private:
    pid_t pid_ = -1;
    bool exited_ = false;
};

// Polls the log until it holds `text` (the set-up runs inside the event loop).
bool wait_for_log(const Home& home, const std::string& text,
                  std::chrono::seconds timeout = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (slurp(home.log_file()).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

const char* kSetUpDone = "Deep link protocol registered";

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> query(const std::filesystem::path& db, const std::string& sql) {
    sqlite3* conn = nullptr;
    EXPECT_EQ(sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    std::vector<std::string> rows;
    sqlite3_exec(
        conn, sql.c_str(),
        [](void* out, int n, char** values, char**) {
            std::string row;
            for (int i = 0; i < n; ++i)
                row += (i ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
            static_cast<std::vector<std::string>*>(out)->push_back(row);
            return 0;
        },
        &rows, nullptr);
    sqlite3_close(conn);
    return rows;
}

TEST(ProgramStart, FirstStartCreatesDatabaseLogAndPendingFile) {
    Home home;
    {
        Program program(home, {"quorvy://auth/callback?code=abc&state=xyz"});
        ASSERT_TRUE(wait_for_log(home, kSetUpDone));
        program.terminate();
    }

    const auto db = home.app() / "quorvy.db";
    EXPECT_EQ(query(db, "SELECT name FROM _migrations ORDER BY id"),
              (std::vector<std::string>{"001_initial", "002_pinned_files",
                                        "003_change_queue_origin", "004_local_path_lower_index"}));
    EXPECT_EQ(query(db, "SELECT key, value FROM settings ORDER BY key"),
              (std::vector<std::string>{
                  "auto_start|true", "conflict_resolution|ask", "download_on_open|true",
                  "drive_folder_path|" + (home.dir.path() / "Quorvy Drive").string(),
                  "max_cache_size_mb|5000", "sync_interval_seconds|30"}));

    const auto log =
        slurp(home.app() / "logs" /
              ("quorvy-desktop.log." + format_utc_date(std::chrono::system_clock::now())));
    EXPECT_NE(log.find("Starting Quorvy Desktop..."), std::string::npos);
    EXPECT_NE(log.find("Detected deep link URL in CLI args: quorvy://auth/callback\n"),
              std::string::npos);
    EXPECT_EQ(log.find("abc"), std::string::npos) << "the code must not reach the log";

    const auto pending = home.app() / "pending_auth.json";
    EXPECT_EQ(slurp(pending), R"({"code":"abc","state":"xyz"})");
    struct stat st {};
    ASSERT_EQ(::stat(pending.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(home.app().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(ProgramStart, SecondStartKeepsSettingsAndAddsNoMigration) {
    Home home;
    const auto start_and_stop = [&] {
        Program program(home, {});
        ASSERT_TRUE(wait_for_log(home, kSetUpDone));
        program.terminate();
    };
    start_and_stop();
    const auto db = home.app() / "quorvy.db";
    query(db, "UPDATE settings SET value = '60' WHERE key = 'sync_interval_seconds'");
    query(db, "DELETE FROM settings WHERE key = 'auto_start'");
    std::filesystem::remove(home.log_file());
    start_and_stop();
    EXPECT_EQ(query(db, "SELECT COUNT(*) FROM _migrations"), std::vector<std::string>{"4"});
    EXPECT_EQ(query(db, "SELECT value FROM settings WHERE key = 'sync_interval_seconds'"),
              std::vector<std::string>{"60"});
    EXPECT_EQ(query(db, "SELECT value FROM settings WHERE key = 'auto_start'"),
              std::vector<std::string>{"true"});
}

TEST(ProgramStart, UnreadableDatabaseEndsTheStartWithTheSqliteText) {
    Home home;
    std::filesystem::create_directories(home.app());
    std::ofstream(home.app() / "quorvy.db") << std::string(4096, 'x');
    Program program(home, {});
    const auto status = program.wait_exit(std::chrono::seconds(120));
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_NE(slurp(home.log_file()).find("SQLite error: "), std::string::npos);
}

TEST(ProgramStart, SecondStartHandsTheCallbackToTheRunningInstanceAndEnds) {
    Home home;
    Program first(home, {});
    ASSERT_TRUE(wait_for_log(home, kSetUpDone));
    Program second(home, {"quorvy://auth/callback?code=c0de&state=st4te"});
    EXPECT_EQ(second.wait_exit(std::chrono::seconds(30)), 0);
    ASSERT_TRUE(wait_for_log(home, "Single instance callback, args: ["));
    const auto log = slurp(home.log_file());
    EXPECT_NE(log.find(", \"quorvy://auth/callback\"]"), std::string::npos);
    EXPECT_EQ(log.find("c0de"), std::string::npos);
    EXPECT_EQ(slurp(home.app() / "pending_auth.json"), R"({"code":"c0de","state":"st4te"})");
    first.terminate();
}

}  // namespace
}  // namespace quorvy
