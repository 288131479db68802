#pragma once
// A real database and drive folder in a temporary folder, and a client signed in to the
// in-process dev service.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "database/connection.h"
#include "dev_service/dev_service.h"
#include "platform/secret_store.h"
#include "services/api_client.h"
#include "test_support/temp_dir.h"
#include "utils/clock.h"

namespace quorvy::sync_test {

class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto fixture = dev_service::DevService::load_fixture(QUORVY_DEV_SERVICE_FIXTURE);
        ASSERT_TRUE(fixture) << fixture.error();
        auto created = dev_service::DevService::create(*fixture);
        ASSERT_TRUE(created) << created.error();
        service = std::move(*created);
        ASSERT_TRUE(service->start());
        auto tokens = service->sign_in_directly("user-alice");
        ASSERT_TRUE(tokens);

        ApiClientOptions options;
        options.base_url = service->api_base_url();
        options.desktop_secret = dev_service::kTestDesktopSecret;
        options.secret_store = std::make_shared<MemorySecretStore>();
        api = std::make_unique<ApiClient>(options);
        api->set_access_token(tokens->access_token);

        auto opened = open_database(dir.path() / "quorvy.db");
        ASSERT_TRUE(opened) << opened.error().to_string();
        db = *opened;
        drive = dir.path() / "Quorvy Drive";
        std::filesystem::create_directories(drive);
    }

    // Writes `content` at the drive-relative native path `rel`; answers the absolute path.
    std::string write_file(const std::string& rel, const std::string& content) {
        const auto path = drive / rel;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    // Stores the row of Jane's notes file (known to the dev service) at `local_path`.
    void store_notes_row(const std::string& status, bool downloaded = false,
                         const std::string& local_path = "Contacts\\Jane Doe\\Notes.txt") {
        SyncState row;
        row.id = "file-jane-notes";
        row.type = "file";
        row.name = "Notes.txt";
        row.local_path = local_path;
        row.is_downloaded = downloaded;
        row.sync_status = status;
        ASSERT_TRUE(db->upsert_sync_state(row));
    }

    // A category row that makes Contacts/<folder> belong to `contact_id`.
    void own_contact_folder(const std::string& folder, const std::string& contact_id) {
        SyncState row;
        row.id = "category_contact_" + contact_id;
        row.type = "category";
        row.account_id = "acct-demo";
        row.contact_id = contact_id;
        row.name = folder;
        row.local_path = "Contacts\\" + folder;
        row.is_downloaded = true;
        ASSERT_TRUE(db->upsert_sync_state(row));
    }

    int count_requests(const std::string& method, const std::string& path) const {
        int n = 0;
        for (const auto& r : service->requests()) {
            if (r.method == method && r.path == path) ++n;
        }
        return n;
    }

    void fault(const std::string& method, const std::string& path, int status, int count = -1) {
        dev_service::FaultRule rule;
        rule.method = method;
        rule.path = path;
        rule.status = status;
        rule.count = count;
        service->add_fault(rule);
    }

    struct QueueRow {
        std::string status;
        std::optional<std::string> error;
        int retry_count = -1;
    };
    // The row as stored, read through a second connection.
    QueueRow queue_row(std::int64_t id) {
        QueueRow out;
        sqlite3* conn = nullptr;
        sqlite3_open((dir.path() / "quorvy.db").c_str(), &conn);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(conn,
                           "SELECT status, error, retry_count FROM change_queue WHERE id = ?1", -1,
                           &stmt, nullptr);
        sqlite3_bind_int64(stmt, 1, id);
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            out.status = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            if (sqlite3_column_type(stmt, 1) != SQLITE_NULL) {
                out.error = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
            }
            out.retry_count = sqlite3_column_int(stmt, 2);
        }
        sqlite3_finalize(stmt);
        sqlite3_close(conn);
        return out;
    }

    // Runs `sql` through a second connection (to break the schema under the engine).
    void exec_sql(const std::string& sql) {
        sqlite3* conn = nullptr;
        sqlite3_open((dir.path() / "quorvy.db").c_str(), &conn);
        ASSERT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(conn);
        sqlite3_close(conn);
    }

    TempDir dir;
    std::unique_ptr<dev_service::DevService> service;
    std::unique_ptr<ApiClient> api;
    std::shared_ptr<Database> db;
    std::filesystem::path drive;
    ManualClock clock{SystemTime(std::chrono::seconds(1'767'225'600))};  // 2026-01-01
};

}  // namespace quorvy::sync_test
