#pragma once
// The test world (a real database and drive folder in a temporary folder, a client signed in to
// the in-process dev service) with the rows and files the engine tests start from.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>

#include "test_support/files.h"
#include "test_support/world.h"
#include "utils/clock.h"

namespace quorvy::sync_test {

class EngineTest : public ::testing::Test, protected test::World {
  protected:
    void SetUp() override { ASSERT_TRUE(start_world()); }

    // Writes `content` at the drive-relative native path `rel`; answers the absolute path.
    std::string write_file(const std::string& rel, const std::string& content) {
        test::write_file(drive / rel, content);
        return (drive / rel).string();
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

    struct QueueRow {
        std::string status;
        std::optional<std::string> error;
        int retry_count = -1;
    };
    // The row as stored, read through a second connection.
    QueueRow queue_row(std::int64_t id) {
        QueueRow out;
        sqlite3* conn = nullptr;
        sqlite3_open(database_path().c_str(), &conn);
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

    ManualClock clock{SystemTime(std::chrono::seconds(1'767'225'600))};  // 2026-01-01
};

}  // namespace quorvy::sync_test
