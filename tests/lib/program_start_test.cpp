// Starts the real program in an empty home and checks what it leaves behind.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
};

int run_program(const Home& home, const std::vector<std::string>& args) {
    const auto root = home.dir.path().string();
    std::vector<std::string> env = {"HOME=" + root,
                                    "XDG_DATA_HOME=" + root + "/data",
                                    "XDG_CACHE_HOME=" + root + "/cache",
                                    "XDG_CONFIG_HOME=" + root + "/config",
                                    "NO_COLOR=1",
                                    "QT_QPA_PLATFORM=offscreen"};
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(QUORVY_PROGRAM_PATH)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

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
    ASSERT_EQ(run_program(home, {"quorvy://auth/callback?code=abc&state=xyz"}), 0);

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
    ASSERT_EQ(run_program(home, {}), 0);
    const auto db = home.app() / "quorvy.db";
    query(db, "UPDATE settings SET value = '60' WHERE key = 'sync_interval_seconds'");
    query(db, "DELETE FROM settings WHERE key = 'auto_start'");
    ASSERT_EQ(run_program(home, {}), 0);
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
    EXPECT_NE(run_program(home, {}), 0);
    const auto log =
        slurp(home.app() / "logs" /
              ("quorvy-desktop.log." + format_utc_date(std::chrono::system_clock::now())));
    EXPECT_NE(log.find("SQLite error: "), std::string::npos);
}

}  // namespace
}  // namespace quorvy
