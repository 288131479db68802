// The engine killed (SIGKILL) at seeded random points of the first sync of 1,000 files while new
// local files wait in the change queue, and started again each time. Afterwards the database
// opens and is intact, every queued change reached the server exactly once, and the sync that
// completes leaves the database and the drive as the server has them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "database/connection.h"
#include "sync/tree/names.h"
#include "test_support/dev_service_support.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "utils/drive_path.h"

extern char** environ;

namespace quorvy::sync_kill_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr int kFiles = 1000;
constexpr int kContacts = 4;
constexpr int kQueuedFiles = 20;    // new files in the contacts' folders
constexpr int kNewFolderFiles = 4;  // new files in a new folder, which the upload creates
constexpr std::uint32_t kSeed = 20'261'218;

// A point of the sync at which the driver is killed: a little after the service received the
// n-th request of one kind in this run.
struct KillPoint {
    const char* what;
    const char* method;
    std::string_view path_start;
    int most;  // n is drawn from 1 to this
};

// In the order of a first sync: the snapshot pages and the build, the downloads, and the
// queue's uploads (storage PUT, confirmation).
const KillPoint kKillPoints[] = {
    {"snapshot page", "GET", "/v2/desktop/sync/snapshot", 2},
    {"download", "GET", "/storage/", kFiles},
    {"storage upload", "PUT", "/storage/", 6},
    {"upload confirmation", "POST", "/v2/desktop/files/confirm-upload", 6},
};

std::string random_text(std::mt19937& random, std::size_t size) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789 \n";
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(kLetters) - 2);
    std::string text(size, ' ');
    for (char& c : text) c = kLetters[pick(random)];
    return text;
}

std::string contact_id(int c) {
    return "contact-" + std::to_string(c);
}

// The folder of contact `c` in the drive, as the snapshot build names it.
std::string contact_folder(int c) {
    const RemoteContact contact{contact_id(c), "First" + std::to_string(c),
                                "Last" + std::to_string(c), "individual", std::nullopt};
    return "Contacts/" + sanitize_path_component(contact_folder_name(contact));
}

// Four contacts with a folder and a sub-folder each; the files spread over the contacts' own
// folders and those two.
Json make_fixture(std::mt19937& random) {
    Json fixture;
    fixture["account"] = {{"_id", "acct-kill"}, {"name", "Kill Test Ltd"}};
    fixture["users"] = Json::array({{{"_id", "user-kim"},
                                     {"email", "kim@example.test"},
                                     {"name", "Kim"},
                                     {"password", "kim-dev-password"}}});
    fixture["contacts"] = Json::array();
    fixture["companies"] = Json::array();
    fixture["folders"] = Json::array();
    fixture["files"] = Json::array();
    fixture["locks"] = Json::array();
    for (int c = 0; c < kContacts; ++c) {
        fixture["contacts"].push_back({{"_id", contact_id(c)},
                                       {"firstName", "First" + std::to_string(c)},
                                       {"lastName", "Last" + std::to_string(c)},
                                       {"type", "individual"}});
        const std::string top = "folder-" + std::to_string(c) + "-projects";
        fixture["folders"].push_back(
            {{"_id", top}, {"name", "Projects"}, {"contact", contact_id(c)}});
        fixture["folders"].push_back({{"_id", "folder-" + std::to_string(c) + "-archive"},
                                      {"name", "Archive"},
                                      {"parentId", top}});
    }
    std::uniform_int_distribution<std::size_t> size(16, 600);
    for (int i = 0; i < kFiles; ++i) {
        const int c = i % kContacts;
        Json file = {{"_id", "file-" + std::to_string(i)},
                     {"name", "Document " + std::to_string(i) + ".txt"},
                     {"mimeType", "text/plain"},
                     {"content", random_text(random, size(random))}};
        switch ((i / kContacts) % 3) {
            case 0:
                file["contact"] = contact_id(c);
                break;
            case 1:
                file["folderId"] = "folder-" + std::to_string(c) + "-projects";
                break;
            default:
                file["folderId"] = "folder-" + std::to_string(c) + "-archive";
        }
        fixture["files"].push_back(std::move(file));
    }
    return fixture;
}

fs::path memory_folder() {
    const fs::path shm = "/dev/shm";
    return ::access(shm.c_str(), W_OK) == 0 ? shm : fs::temp_directory_path();
}

using test::read_file;

struct Row {
    std::string type;
    std::string name;
    std::optional<std::string> local_path;
    bool downloaded = false;
    std::string status;
};

// A new local file queued for upload, and what the server must end up holding for it.
struct QueuedFile {
    fs::path path;
    std::string content;
    std::string contact;
    bool in_new_folder = false;
};

class SyncKillTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test::start_dev_service(service, make_fixture(random)));
        auto tokens = service->sign_in_directly("user-kim");
        ASSERT_TRUE(tokens) << tokens.error();
        token = tokens->access_token;
        drive = dir.path() / "Quorvy Drive";
        database = dir.path() / "quorvy.db";
        fs::create_directories(drive);
    }

    // The local changes waiting before the first sync, as the folder watcher queues them.
    void queue_new_files() {
        auto db = open_database(database);
        ASSERT_TRUE(db) << db.error().to_string();
        ASSERT_TRUE((*db)->set_setting("download_on_open", "false"));
        std::uniform_int_distribution<std::size_t> size(1, 2'000);
        for (int k = 0; k < kQueuedFiles + kNewFolderFiles; ++k) {
            QueuedFile file;
            file.in_new_folder = k >= kQueuedFiles;
            const int c = file.in_new_folder ? 1 : k % kContacts;
            file.contact = contact_id(c);
            file.path = file.in_new_folder
                            ? drive / contact_folder(c) / "New Folder" /
                                  ("Inside " + std::to_string(k) + ".txt")
                            : drive / contact_folder(c) / ("Local " + std::to_string(k) + ".txt");
            file.content = random_text(random, size(random));
            fs::create_directories(file.path.parent_path());
            std::ofstream(file.path, std::ios::binary) << file.content;
            const Json payload = {{"companyId", nullptr}, {"contactId", file.contact}};
            ASSERT_TRUE((*db)->enqueue_change("upload", "file", std::nullopt, file.path.string(),
                                              payload.dump()));
            queued.push_back(std::move(file));
        }
    }

    pid_t start_driver() {
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string_view(*e).rfind("QUORVY_KILL_", 0) != 0) env_text.emplace_back(*e);
        }
        env_text.push_back("QUORVY_KILL_API=" + service->api_base_url());
        env_text.push_back(std::string("QUORVY_KILL_SECRET=") + dev_service::kTestDesktopSecret);
        env_text.push_back("QUORVY_KILL_TOKEN=" + token);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = QUORVY_SYNC_KILL_DRIVER;
        std::string db_arg = database.string();
        std::string drive_arg = drive.string();
        char* argv[] = {program.data(), db_arg.data(), drive_arg.data(), nullptr};

        const std::string log = (dir.path() / "driver.log").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        pid_t pid = -1;
        const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(failed, 0) << "cannot start " << program;
        return failed == 0 ? pid : -1;
    }

    // Waits until the service has received the n-th request of the point's kind, then `extra`
    // longer, and kills the driver. False when the driver ended by itself first.
    bool kill_at(pid_t pid, const KillPoint& point, int n, std::chrono::milliseconds extra) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
        std::size_t from = 0;
        int seen = 0;
        while (seen < n && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) return false;
            const auto log = service->requests();
            for (; from < log.size(); ++from) {
                const auto& r = log[from];
                if (r.method == point.method && r.path.starts_with(point.path_start)) ++seen;
            }
            // The log is copied whole on each look: not too often, or the looks slow the run.
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
        std::this_thread::sleep_for(extra);
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    int run_driver_to_end(pid_t pid) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::map<std::string, Row> rows() {
        std::map<std::string, Row> out;
        sqlite3* conn = nullptr;
        EXPECT_EQ(sqlite3_open_v2(database.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr),
                  SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(conn,
                           "SELECT id, type, name, local_path, is_downloaded, sync_status FROM "
                           "sync_state WHERE type IN ('file', 'folder')",
                           -1, &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            auto text = [&](int col) {
                const auto* value = sqlite3_column_text(stmt, col);
                return value != nullptr ? std::string(reinterpret_cast<const char*>(value))
                                        : std::string();
            };
            Row row{text(1), text(2), std::nullopt, sqlite3_column_int(stmt, 4) != 0, text(5)};
            if (sqlite3_column_type(stmt, 3) != SQLITE_NULL) row.local_path = text(3);
            out[text(0)] = std::move(row);
        }
        sqlite3_finalize(stmt);
        sqlite3_close(conn);
        return out;
    }

    // Answers each queued upload's status.
    std::vector<std::string> upload_statuses() {
        std::vector<std::string> out;
        sqlite3* conn = nullptr;
        sqlite3_open_v2(database.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(conn, "SELECT status FROM change_queue WHERE operation = 'upload'", -1,
                           &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        }
        sqlite3_finalize(stmt);
        sqlite3_close(conn);
        return out;
    }

    std::string integrity() {
        sqlite3* conn = nullptr;
        sqlite3_open_v2(database.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr);
        std::string answer;
        sqlite3_exec(
            conn, "PRAGMA integrity_check",
            [](void* out, int, char** values, char**) {
                *static_cast<std::string*>(out) += values[0] != nullptr ? values[0] : "";
                return 0;
            },
            &answer, nullptr);
        sqlite3_close(conn);
        return answer;
    }

    std::mt19937 random{kSeed};
    // In memory where there is a RAM-backed folder: what a kill leaves does not depend on the
    // medium, and the restarts' thousands of flushed downloads would otherwise wait on a disk
    // shared with the rest of the suite.
    TempDir dir{memory_folder()};
    std::unique_ptr<dev_service::DevService> service;
    std::string token;
    fs::path drive;
    fs::path database;
    std::vector<QueuedFile> queued;
};

TEST_F(SyncKillTest, KilledSyncRestartsLosesNoQueuedChangeAndConverges) {
    queue_new_files();
    if (HasFatalFailure()) return;

    std::uniform_int_distribution<int> pause(0, 5);
    int kills = 0;
    for (const KillPoint& point : kKillPoints) {
        const int n = std::uniform_int_distribution<int>(1, point.most)(random);
        service->clear_requests();
        const pid_t pid = start_driver();
        ASSERT_GT(pid, 0);
        if (kill_at(pid, point, n, std::chrono::milliseconds(pause(random)))) ++kills;
        // Whatever the kill interrupted, the database opens again.
        auto reopened = open_database(database);
        ASSERT_TRUE(reopened) << "after a kill after " << point.what << " " << n << ": "
                              << reopened.error().to_string();
    }
    // Each point lies inside the sync, so the kill comes before the run completes.
    EXPECT_EQ(kills, static_cast<int>(std::size(kKillPoints)))
        << read_file(dir.path() / "driver.log");

    const pid_t last = start_driver();
    ASSERT_GT(last, 0);
    ASSERT_EQ(run_driver_to_end(last), 0) << read_file(dir.path() / "driver.log");
    EXPECT_EQ(integrity(), "ok");

    // Every queued upload completed, and each new file is on the server once, with its bytes,
    // for its contact; the new folder was made once.
    const auto statuses = upload_statuses();
    EXPECT_EQ(statuses.size(), queued.size());
    for (const auto& s : statuses) EXPECT_EQ(s, "completed");
    const Json state = service->state();
    std::map<std::string, const Json*> live_files;
    std::map<std::string, const Json*> live_folders;
    for (const auto& f : state["files"]) {
        if (!f["isDeleted"].get<bool>()) live_files[f["_id"].get<std::string>()] = &f;
    }
    int new_folders = 0;
    for (const auto& f : state["folders"]) {
        if (f["isDeleted"].get<bool>()) continue;
        live_folders[f["_id"].get<std::string>()] = &f;
        if (f["name"] == "New Folder") ++new_folders;
    }
    EXPECT_EQ(new_folders, 1);
    // A kill between the service's confirmation of an upload and the local commit of its outcome
    // must not send the file again when the entry is revived: each file is there exactly once.
    for (const auto& file : queued) {
        int copies = 0;
        for (const auto& [id, record] : live_files) {
            if ((*record)["name"] != file.path.filename().string()) continue;
            ++copies;
            EXPECT_EQ(service->file_content(id), file.content) << file.path;
            if (!file.in_new_folder) {
                EXPECT_EQ((*record)["contact"], file.contact) << file.path;
            }
        }
        EXPECT_EQ(copies, 1) << file.path;
    }
    EXPECT_EQ(live_files.size(), kFiles + queued.size());

    // The database holds exactly the server's files and folders, every file downloaded and in
    // step; the drive holds exactly those files with the server's bytes, and nothing else.
    const auto stored = rows();
    std::set<std::string> stored_paths;
    std::size_t stored_files = 0;
    std::size_t stored_folders = 0;
    for (const auto& [id, row] : stored) {
        if (row.type == "folder") {
            ++stored_folders;
            EXPECT_TRUE(live_folders.contains(id)) << "folder row without a server folder: " << id;
            continue;
        }
        ++stored_files;
        const auto remote = live_files.find(id);
        if (remote == live_files.end()) {
            ADD_FAILURE() << "file row without a server file: " << id;
            continue;
        }
        EXPECT_EQ(row.name, (*remote->second)["name"]) << id;
        EXPECT_EQ(row.status, "synced") << id;
        EXPECT_TRUE(row.downloaded) << id;
        ASSERT_TRUE(row.local_path) << id;
        EXPECT_TRUE(stored_paths.insert(*row.local_path).second)
            << "two rows at " << *row.local_path;
        EXPECT_EQ(read_file(to_native_path(drive, *row.local_path)), service->file_content(id))
            << *row.local_path;
    }
    EXPECT_EQ(stored_files, live_files.size());
    EXPECT_EQ(stored_folders, live_folders.size());
    for (const auto& entry : fs::recursive_directory_iterator(drive)) {
        if (!entry.is_regular_file()) continue;
        const auto as_stored = to_stored_path(drive, entry.path());
        ASSERT_TRUE(as_stored);
        EXPECT_TRUE(stored_paths.contains(*as_stored))
            << "file the server does not have: " << entry.path();
    }
}

}  // namespace
}  // namespace quorvy::sync_kill_test
