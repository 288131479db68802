#pragma once
// A fresh database file in a temporary folder, plus a second raw connection to the same file
// for fixtures the store itself never writes (odd values, triggers, legacy schemas).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.h"
#include "test_support/temp_dir.h"
#include "utils/clock.h"

namespace quorvy::test {

// Runs SQL on its own short-lived connection to `path`.
class RawDb {
  public:
    explicit RawDb(std::filesystem::path path) : path_(std::move(path)) {}

    void exec(const std::string& sql) const {
        with([&](sqlite3* c) {
            char* message = nullptr;
            if (sqlite3_exec(c, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
                std::string text = message ? message : "?";
                sqlite3_free(message);
                throw std::runtime_error("fixture SQL failed: " + text + " in " + sql);
            }
        });
    }

    // The first column of the first row as text; none for no row or NULL.
    std::optional<std::string> text(const std::string& sql) const {
        std::optional<std::string> out;
        each_first_column(sql, [&](const char* v) {
            if (!out && v) out = v;
        });
        return out;
    }

    // The first column of every row, as text (NULL as "NULL").
    std::vector<std::string> column(const std::string& sql) const {
        std::vector<std::string> out;
        each_first_column(sql, [&](const char* v) { out.emplace_back(v ? v : "NULL"); });
        return out;
    }

    std::int64_t count(const std::string& sql) const { return std::stoll(text(sql).value()); }

  private:
    template <class F>
    void each_first_column(const std::string& sql, F&& f) const {
        with([&](sqlite3* c) {
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(c, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
                throw std::runtime_error(std::string("fixture query failed: ") + sqlite3_errmsg(c));
            }
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                f(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
            }
            sqlite3_finalize(stmt);
        });
    }

    template <class F>
    void with(F&& f) const {
        sqlite3* c = nullptr;
        if (sqlite3_open(path_.c_str(), &c) != SQLITE_OK) {
            sqlite3_close(c);
            throw std::runtime_error("cannot open fixture connection");
        }
        try {
            f(c);
        } catch (...) {
            sqlite3_close(c);
            throw;
        }
        sqlite3_close(c);
    }

    std::filesystem::path path_;
};

// The text of a SQLite failure on the database file `file`.
inline std::string sqlite_text(std::string_view message, const std::filesystem::path& file) {
    return "SQLite error: " + std::string(message) + " (file " + file.string() + ")";
}

// Opens a fresh database before each test on a clock that stands still.
class DbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = open_database(path, DEFAULT_BUSY_TIMEOUT, clock);
        ASSERT_TRUE(opened) << opened.error().to_string();
        db = *opened;
    }
    void TearDown() override { db.reset(); }

    TempDir dir;
    std::filesystem::path path = dir.path() / "quorvy.db";
    RawDb raw{path};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(
        SystemTime(std::chrono::seconds(1'772'706'030)) + std::chrono::nanoseconds(123'456'700));
    std::shared_ptr<Database> db;
};

// 2026-03-05T10:20:30.123456700+00:00, the time the fixture's clock stands at.
inline constexpr const char* kFixtureNow = "2026-03-05T10:20:30.123456700+00:00";

}  // namespace quorvy::test
