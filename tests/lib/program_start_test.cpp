// Starts the real program in an empty home and checks what it leaves behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <thread>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/temp_dir.h"
#include "utils/time_format.h"

namespace quorvy {
namespace {

// The folder that a test's programs share as their home. It is deleted with this object, so
// declare it before the programs that use it: they are then destroyed first.
struct Home {
    TempDir dir;
    std::filesystem::path app() const { return dir.path() / "data" / "com.quorvy.desktop"; }
    // Worked out anew at each call, from the same UTC date that the program puts into the name.
    std::filesystem::path log_file() const {
        return app() / "logs" /
               ("quorvy-desktop.log." + format_utc_date(std::chrono::system_clock::now()));
    }
};

// Declared early because wait_for_log uses it before its definition.
std::string slurp(const std::filesystem::path& p);

// The real program, offscreen, in its own home; ended with SIGTERM unless it ends by itself.
class Program {
  public:
    Program(const Home& home, const std::vector<std::string>& args,
            const std::vector<std::string>& extra_env = {}) {
        start(home, args, extra_env);
    }

    // Builds the environment from nothing instead of passing on the test's own, so the real home
    // and settings of whoever runs the tests stay out of it; only PATH is taken over. All strings
    // and pointer arrays are ready before the fork, which leaves the child little to do before it
    // becomes the other program.
    void start(const Home& home, const std::vector<std::string>& args,
               const std::vector<std::string>& extra_env) {
        const auto root = home.dir.path().string();
        std::filesystem::create_directories(root + "/run");
        // The XDG rules ask for a runtime folder that only its owner can use. The single-instance
        // socket is created in it.
        std::filesystem::permissions(root + "/run", std::filesystem::perms::owner_all);
        std::vector<std::string> env = {
            "HOME=" + root, "XDG_DATA_HOME=" + root + "/data", "XDG_CACHE_HOME=" + root + "/cache",
            "XDG_CONFIG_HOME=" + root + "/config", "XDG_RUNTIME_DIR=" + root + "/run", "NO_COLOR=1",
            "QT_QPA_PLATFORM=offscreen", "QTWEBENGINE_DISABLE_SANDBOX=1",
            // Qt WebEngine's own leaks are not ours to report.
            "ASAN_OPTIONS=detect_leaks=0:new_delete_type_mismatch=0"};
        if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
        // Meant for names not set above: when a name occurs twice, glibc's getenv returns the
        // first, so an entry here does not replace an earlier one.
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        // The pointers are taken only after the last insert, because a growing env moves its
        // strings and would leave earlier pointers dangling.
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> argv{const_cast<char*>(program_.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = ::fork();
        // The child drops its output and turns into the program. If execve fails, _exit ends the
        // child with 127 without running the exit handlers or flushing the buffers it copied from
        // the test, and wait_exit then reports 127.
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~Program() {
        // Reached with a live process when an assertion ended the test early. SIGKILL cannot be
        // ignored, so the wait is short. The exited_ check keeps the signal away from a process
        // number that was already given back and may belong to another process, and pid_ must be
        // positive because kill with -1 addresses every process it may signal.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // The exit status once it ended by itself within `timeout`, else none.
    std::optional<int> wait_exit(std::chrono::seconds timeout) {
        // The steady clock keeps the limit right when the system time is changed during the wait.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                // An end by a signal gives -1, which no ordinary exit status from 0 to 255 can
                // equal, so a crash is told apart from a refusal to start.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The program goes on running after a timeout; the destructor ends it.
        return std::nullopt;
    }

    // Returns only once the process is gone, so its database and log can then be read and the same
    // home started again. Call it only while the process has not been collected by wait_exit or
    // running, since it signals pid_ without asking exited_.
    void terminate() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        exited_ = true;
    }

    // Also collects a process that has ended. Its number is free from then on, so the result is
    // kept in exited_ and waitpid is not asked again.
    bool running() {
        if (exited_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
        return !exited_;
    }

    // Another program than ours, with the same home and environment.
    static Program other(std::string program, const Home& home,
                         const std::vector<std::string>& args,
                         const std::vector<std::string>& extra_env = {}) {
        return Program(std::move(program), home, args, extra_env);
    }
    // The source gives up its process number, or its destructor would kill the process that the
    // new object now owns.
    Program(Program&& other) noexcept
        : program_(std::move(other.program_)),
          pid_(std::exchange(other.pid_, -1)),
          exited_(other.exited_) {}

  private:
    // program_ is set before start runs, because start reads the path from it.
    Program(std::string program, const Home& home, const std::vector<std::string>& args,
            const std::vector<std::string>& extra_env)
        : program_(std::move(program)) {
        start(home, args, extra_env);
    }

    // The default is the program under test; only other() replaces it.
    std::string program_ = QUORVY_PROGRAM_PATH;
    pid_t pid_ = -1;
    bool exited_ = false;
};

// Polls the log until it holds `text` (the set-up runs inside the event loop).
bool wait_for_log(const Home& home, const std::string& text,
                  std::chrono::seconds timeout = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // A log that does not exist yet reads as empty text, so polling may begin before the
        // program has created it.
        if (slurp(home.log_file()).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Tests take this log line as the end of the set-up. If the program words it differently, the
// waits for it run to their limit and fail.
const char* kSetUpDone = "Deep link protocol registered";

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs one piece of SQL, a change as well as a SELECT, and gives each row as its columns joined by
// a bar, such as "auto_start|true", with NULL for a null value. The database is opened without the
// create flag, so a missing file fails the check instead of appearing as a new one. The tests call
// it only after the program has ended.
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
            // Zero tells sqlite3_exec to go on with the next row; any other value would stop it.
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
    // These are the defaults a first start writes. The drive folder follows HOME, so its expected
    // value is put together from the temporary folder.
    EXPECT_EQ(query(db, "SELECT key, value FROM settings ORDER BY key"),
              (std::vector<std::string>{
                  "auto_start|true", "conflict_resolution|ask", "download_on_open|true",
                  "drive_folder_path|" + (home.dir.path() / "Quorvy Drive").string(),
                  "max_cache_size_mb|5000", "sync_interval_seconds|30"}));

    const auto log =
        slurp(home.app() / "logs" /
              ("quorvy-desktop.log." + format_utc_date(std::chrono::system_clock::now())));
    EXPECT_NE(log.find("Starting Quorvy Desktop..."), std::string::npos);
    // The line end in the searched text matters: it shows that the log line stops after the path
    // and carries no query.
    EXPECT_NE(log.find("Detected deep link URL in CLI args: quorvy://auth/callback\n"),
              std::string::npos);
    EXPECT_EQ(log.find("abc"), std::string::npos) << "the code must not reach the log";

    const auto pending = home.app() / "pending_auth.json";
    EXPECT_EQ(slurp(pending), R"({"code":"abc","state":"xyz"})");
    struct stat st {};
    ASSERT_EQ(::stat(pending.c_str(), &st), 0);
    // The mask removes the file type bits and leaves the permissions alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(home.app().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(ProgramStart, SecondStartKeepsSettingsAndAddsNoMigration) {
    Home home;
    // A failed ASSERT_TRUE returns from the lambda, not from the test around it.
    const auto start_and_stop = [&] {
        Program program(home, {});
        ASSERT_TRUE(wait_for_log(home, kSetUpDone));
        program.terminate();
    };
    start_and_stop();
    const auto db = home.app() / "quorvy.db";
    // One default is changed and one removed. The second start must keep the 60 and put auto_start
    // back, so defaults may be written only where the key is missing.
    query(db, "UPDATE settings SET value = '60' WHERE key = 'sync_interval_seconds'");
    query(db, "DELETE FROM settings WHERE key = 'auto_start'");
    // Without this the second wait would find the line of the first start and stop the program
    // before its set-up was done.
    std::filesystem::remove(home.log_file());
    start_and_stop();
    EXPECT_EQ(query(db, "SELECT COUNT(*) FROM _migrations"), std::vector<std::string>{"4"});
    EXPECT_EQ(query(db, "SELECT value FROM settings WHERE key = 'sync_interval_seconds'"),
              std::vector<std::string>{"60"});
    EXPECT_EQ(query(db, "SELECT value FROM settings WHERE key = 'auto_start'"),
              std::vector<std::string>{"true"});
}

TEST(ProgramStart, StartsTheScannerThreadAndThePrintWatcherWhenEnabled) {
    Home home;
    const auto print = home.dir.path() / "printed";
    {
        Program program(home, {});
        ASSERT_TRUE(wait_for_log(home, kSetUpDone));
        program.terminate();
    }
    EXPECT_NE(slurp(home.log_file()).find("Scanner service initialized"), std::string::npos);
    EXPECT_EQ(slurp(home.log_file()).find("Print watcher auto-started"), std::string::npos);
    const auto db = home.app() / "quorvy.db";
    // Inserted, not updated, because neither key is among the defaults of a first start.
    query(db, "INSERT INTO settings (key, value) VALUES ('print_enabled', 'true')");
    query(db, "INSERT INTO settings (key, value) VALUES ('print_folder_path', '" + print.string() +
                  "')");
    {
        Program program(home, {});
        // The log still holds the first run's set-up line, so the wait has to be for a text that
        // was just shown to be absent from it.
        ASSERT_TRUE(wait_for_log(home, "Print watcher auto-started"));
        program.terminate();
    }
    EXPECT_NE(slurp(home.log_file()).find("Print watcher started: " + print.string()),
              std::string::npos);
    EXPECT_TRUE(std::filesystem::is_directory(print));
}

TEST(ProgramStart, UnreadableDatabaseEndsTheStartWithTheSqliteText) {
    Home home;
    std::filesystem::create_directories(home.app());
    // The file must not be empty, since SQLite takes an empty file for a new database. 4096 bytes
    // without its header are refused.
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
    // The first instance has to be ready before the second starts, or it could not take over the
    // link.
    ASSERT_TRUE(wait_for_log(home, kSetUpDone));
    Program second(home, {"quorvy://auth/callback?code=c0de&state=st4te"});
    EXPECT_EQ(second.wait_exit(std::chrono::seconds(30)), 0);
    // The line comes from the first process, which may write it after the second has already
    // ended.
    ASSERT_TRUE(wait_for_log(home, "Single instance callback, args: ["));
    const auto log = slurp(home.log_file());
    // The comma before the link shows that it follows another argument, and the closing bracket
    // directly after the path shows that the query was cut.
    EXPECT_NE(log.find(", \"quorvy://auth/callback\"]"), std::string::npos);
    EXPECT_EQ(log.find("c0de"), std::string::npos);
    EXPECT_EQ(slurp(home.app() / "pending_auth.json"), R"({"code":"c0de","state":"st4te"})");
    first.terminate();
}

// The full path of a program on PATH, or "" when there is none.
std::string find_on_path(const std::string& name) {
    // Without a PATH the two usual folders are searched.
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const auto candidate = std::filesystem::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return "";
}

// An X server of its own (Xvfb) on a free display; gone with the object.
class VirtualDisplay {
  public:
    // Given -displayfd, Xvfb picks a free display itself and writes its number to that descriptor,
    // here the write end of a pipe. No number is fixed in the test, and parallel runs do not
    // collide. A failure is kept in error_, which the caller must check before using display().
    VirtualDisplay() {
        const auto xvfb = find_on_path("Xvfb");
        if (xvfb.empty()) {
            error_ = "Xvfb is missing (Debian package xvfb)";
            return;
        }
        int fds[2];
        if (::pipe(fds) != 0) {
            error_ = "pipe failed";
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            const std::string fd = std::to_string(fds[1]);
            ::execl(xvfb.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen",
                    "0", "1024x768x24", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        // The parent has closed its write end, so a server that dies early gives an end of file
        // instead of a full wait. The 30 seconds apply to each byte; "99" and a line end become
        // ":99".
        pollfd p{fds[0], POLLIN, 0};
        std::string number;
        char c = 0;
        while (::poll(&p, 1, 30000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (number.empty()) {
            error_ = "Xvfb did not report its display";
        } else {
            display_ = ":" + number;
        }
    }
    ~VirtualDisplay() {
        // pid_ stays -1 when no server was started, and then nothing may be signalled.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }
    const std::string& error() const { return error_; }

  private:
    pid_t pid_ = -1;
    std::string display_;
    std::string error_;
};

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Goes on one character after each hit, so overlapping hits count too: "aa" occurs twice in
    // "aaa".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Sends raw bytes to the running instance's socket; its answer ("" when it hung up).
std::string send_raw(const std::filesystem::path& socket_path, const std::string& bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds, so the zero from addr{} remains as the
    // end of the path.
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        // A text that no row expects, so a failed connection is not taken for a hang-up, which
        // gives "".
        return "cannot connect";
    }
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // The instance may hang up before everything is sent, as with the over-long line.
        // MSG_NOSIGNAL turns that into an error result instead of a SIGPIPE that would end the
        // test, and the loop goes on to read an answer.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    char buffer[64];
    pollfd p{fd, POLLIN, 0};
    // Reads until the other side closes or stays silent for 15 seconds.
    while (::poll(&p, 1, 15000) > 0) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
}

// Everything directly under `dir`, as "name" or "name/" for folders.
std::vector<std::string> listing(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    // With the error code a missing folder gives an empty list instead of an exception.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        names.push_back(entry.path().filename().string() + (entry.is_directory() ? "/" : ""));
    }
    // Folder iteration has no fixed order, so the names are sorted for comparison.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ProgramStart, HostileLinksAndMessagesLeaveItRunningWithTheEarlierResultKept) {
    Home home;
    const auto pending = home.app() / "pending_auth.json";
    const std::string kept = R"({"code":"good","state":"s"})";
    Program first(home, {"quorvy://auth/callback?code=good&state=s"});
    ASSERT_TRUE(wait_for_log(home, kSetUpDone));
    ASSERT_EQ(slurp(pending), kept);
    const auto socket = home.dir.path() / "run" / "com.quorvy.desktop.sock";

    const std::string bad = "quorvy://auth/callback?code=%FF&state=x";
    struct Row {
        const char* name;
        std::vector<std::string> second_start;  // empty: `raw` goes to the socket instead
        std::string raw;
        std::string reply;  // the socket's answer to `raw`
    };
    // None of these rows may change the pending file. The first five travel through a second
    // start, the others go straight to the socket. The well-formed message is answered with ok
    // although its link is refused later, because the answer covers only the hand-off; the
    // malformed ones get a hang-up and no answer.
    const Row rows[] = {
        {"code not UTF-8 once decoded", {bad}, "", ""},
        {"state not UTF-8 once decoded", {"quorvy://auth/callback?code=c&state=%C3"}, "", ""},
        {"raw byte that is not UTF-8", {"quorvy://auth/callback?code=\xff&state=x"}, "", ""},
        {"a link of 100 kB",
         {"quorvy://auth/callback?code=" + std::string(100000, 'a') + "&state=s"},
         "",
         ""},
        {"many links", std::vector<std::string>(200, bad), "", ""},
        {"the link through the socket",
         {},
         R"({"args":["q",")" + bad +
             R"("],"cwd":"/"})"
             "\n",
         "ok\n"},
        {"JSON with a string that is not UTF-8", {}, "{\"args\":[\"\xff\"],\"cwd\":\"/\"}\n", ""},
        {"not JSON", {}, "quorvy://auth/callback?code=a&state=b\n", ""},
        {"a line beyond the hand-off limit", {}, std::string(2 << 20, 'x'), ""},
    };
    // The number of callback lines the log should hold so far: 1 to 5 for the second starts, 6
    // after the message answered with ok, and still 6 after the three malformed ones.
    std::size_t hand_offs = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.second_start.empty()) {
            Program second(home, row.second_start);
            EXPECT_EQ(second.wait_exit(std::chrono::seconds(60)), 0);
            ++hand_offs;
        } else {
            EXPECT_EQ(send_raw(socket, row.raw), row.reply);
            if (!row.reply.empty()) ++hand_offs;
        }
        const auto log = [&] { return slurp(home.log_file()); };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The running instance logs in its own time, so the count is awaited. Rows without a
        // hand-off pass at once, as their count is already reached.
        while (count_of(log(), "Single instance callback, args:") < hand_offs &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(count_of(log(), "Single instance callback, args:"), hand_offs);
        // An assertion, because the remaining rows need a live instance to talk to.
        ASSERT_TRUE(first.running()) << "the running instance ended";
        EXPECT_EQ(slurp(pending), kept);
    }
    const auto log = slurp(home.log_file());
    EXPECT_NE(log.find("Refused a sign-in link whose code or state is not valid UTF-8"),
              std::string::npos);
    // The link has 28 bytes before the filler, 100000 of filler and 8 after it, 100036 in all; the
    // search needs only the leading 100.
    EXPECT_NE(log.find("Ignored a deep link of 100"), std::string::npos);
    EXPECT_NE(log.find("deep links beyond the first 16"), std::string::npos);
    EXPECT_NE(log.find("Refused a malformed single-instance message"), std::string::npos);

    // A link planted at the pending file's name: a new result replaces the link, not its target.
    const auto target = home.dir.path() / "target";
    std::ofstream(target) << "not yours";
    // A symlink cannot be created over an existing name, so the earlier result has to go first.
    std::filesystem::remove(pending);
    std::filesystem::create_symlink(target, pending);
    Program second(home, {"quorvy://auth/callback?code=newer&state=s"});
    EXPECT_EQ(second.wait_exit(std::chrono::seconds(60)), 0);
    EXPECT_EQ(slurp(target), "not yours");
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(pending)));
    EXPECT_EQ(slurp(pending), R"({"code":"newer","state":"s"})");
    ASSERT_TRUE(first.running());
    first.terminate();

    // Nothing outside the program's own folders and its desktop entry.
    EXPECT_EQ(listing(home.dir.path() / "data"),
              (std::vector<std::string>{"applications/", "com.quorvy.desktop/"}));
    // This entry names the program as the handler of its links; the xdg-open test below relies on
    // it.
    EXPECT_EQ(listing(home.dir.path() / "data" / "applications"),
              (std::vector<std::string>{"com.quorvy.desktop-handler.desktop"}));
    EXPECT_EQ(listing(home.dir.path() / "cache"),
              (std::vector<std::string>{"com.quorvy.desktop/"}));
}

TEST(ProgramStart, XdgOpenWithoutADesktopEnvironmentHandsTheLinkToTheRunningProgram) {
    const auto xdg_open = find_on_path("xdg-open");
    ASSERT_FALSE(xdg_open.empty()) << "xdg-open is missing (Debian package xdg-utils)";
    VirtualDisplay display;
    ASSERT_TRUE(display.error().empty()) << display.error();
    Home home;
    // xdg-open looks up scheme handlers only with a display and without a desktop environment
    // it takes its generic way, reading the handler entry's Exec line itself.
    const std::vector<std::string> env{"DISPLAY=" + display.display()};
    Program first(home, {}, env);
    // The handler entry must be in place before xdg-open looks for it.
    ASSERT_TRUE(wait_for_log(home, kSetUpDone));

    const std::string link = "quorvy://auth/callback?code=from-xdg-open&state=s%20t";
    // xdg-open starts the program once more through the handler entry, and that second start hands
    // the link to the first. The same environment lets them find the same entry and socket.
    auto opener = Program::other(xdg_open, home, {link}, env);
    EXPECT_EQ(opener.wait_exit(std::chrono::seconds(60)), 0);
    ASSERT_TRUE(wait_for_log(home, "Single instance callback, args: [", std::chrono::seconds(30)));
    // The %20 arrives as a blank, so the link passed through xdg-open and the Exec line unharmed
    // and was decoded once.
    EXPECT_EQ(slurp(home.app() / "pending_auth.json"), R"({"code":"from-xdg-open","state":"s t"})");
    ASSERT_TRUE(first.running());
    first.terminate();
}

}  // namespace
}  // namespace quorvy
