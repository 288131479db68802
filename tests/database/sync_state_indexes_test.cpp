// Every index of sync_state earns its place: a query of the store uses it (checked with EXPLAIN
// QUERY PLAN on the store's own WHERE clauses), and an index that no query uses is not kept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db_test_support.h"

namespace quorvy::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

// The detail lines of EXPLAIN QUERY PLAN for `sql`, with every parameter bound to a text.
std::vector<std::string> query_plan(const std::filesystem::path& path, const std::string& sql) {
    sqlite3* c = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    std::vector<std::string> out;
    if (sqlite3_prepare_v2(c, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &stmt, nullptr) ==
        SQLITE_OK) {
        for (int i = 1; i <= sqlite3_bind_parameter_count(stmt); ++i)
            sqlite3_bind_text(stmt, i, "Contacts\\Jane", -1, SQLITE_STATIC);
        while (sqlite3_step(stmt) == SQLITE_ROW)
            out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)));
    } else {
        ADD_FAILURE() << sqlite3_errmsg(c) << " in " << sql;
    }
    sqlite3_finalize(stmt);
    sqlite3_close(c);
    return out;
}

struct IndexUse {
    const char* index;
    const char* query;  // as the store runs it (columns aside)
};

// The store's queries that need each index.
const IndexUse kIndexUses[] = {
    // list_by_sync_status: the pending uploads ("modified") among every row of the drive.
    {"idx_sync_state_status", "SELECT id FROM sync_state WHERE sync_status = ?1 ORDER BY name"},
    // find_sync_state_by_exact_path: the local-change pipeline, per event.
    {"idx_sync_state_local_path", "SELECT id FROM sync_state WHERE local_path = ?1"},
    // find_sync_state_by_path: the tree writer and sweeps, per name.
    {"idx_sync_state_local_path_lower",
     "SELECT id FROM sync_state WHERE lower(local_path) = lower(?1)"},
    // find_path_owner: new files in folders without a row yet.
    {"idx_sync_state_local_path",
     "SELECT contact_id, company_id FROM sync_state WHERE (local_path = ?1 OR (local_path >= "
     "?2 AND local_path < ?3)) AND (contact_id IS NOT NULL OR company_id IS NOT NULL) LIMIT 1"},
    // count_category_owners: every file event below Contacts.
    {"idx_sync_state_local_path",
     "SELECT COUNT(DISTINCT contact_id) FROM sync_state WHERE type = 'category' AND "
     "local_path = ?1"},
};

using SyncStateIndexes = DbTest;

TEST_F(SyncStateIndexes, EachIndexServesAQueryOfTheStore) {
    std::vector<std::string> used;
    for (const auto& use : kIndexUses) {
        const auto plan = query_plan(path, use.query);
        ASSERT_FALSE(plan.empty()) << use.query;
        EXPECT_THAT(plan, Contains(HasSubstr(std::string("INDEX ") + use.index))) << use.query;
        EXPECT_THAT(plan, Not(Contains(HasSubstr("SCAN sync_state")))) << use.query;
        used.emplace_back(use.index);
    }
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    // No index beyond those (the primary key's own aside).
    EXPECT_THAT(raw.column("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = "
                           "'sync_state' AND sql IS NOT NULL"),
                UnorderedElementsAreArray(used));
}

// A database made by an earlier version still has the indexes that no query uses; they go at
// the next start, and nothing else changes.
TEST(SyncStateIndexesOfEarlierVersions, UnusedIndexesAreDroppedAtStart) {
    TempDir dir;
    const auto path = dir.path() / "quorvy.db";
    ASSERT_TRUE(open_database(path));
    RawDb raw(path);
    raw.exec(
        "CREATE INDEX idx_sync_state_account ON sync_state(account_id);"
        "CREATE INDEX idx_sync_state_parent ON sync_state(parent_id);"
        "INSERT INTO sync_state (id, type, account_id, name, local_path) VALUES "
        "('f1', 'file', 'acct', 'a.pdf', 'General\\a.pdf')");

    auto reopened = open_database(path);
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                        "('idx_sync_state_account', 'idx_sync_state_parent')"),
              0);
    auto row = (*reopened)->find_sync_state_by_exact_path("General\\a.pdf");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->id, "f1");
}

}  // namespace
}  // namespace quorvy::test
