#pragma once
// A small RAII layer over sqlite3 statements for the database module: prepare, bind by
// position, step, and typed column reads that reject NULLs and other storage classes.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/db_error.h"

namespace quorvy::db {

// The file of the connection's main database; "" for one in memory or a temporary one.
std::string database_file(sqlite3* connection);

// SQLite's current error on `connection` as a DbError naming the connection's file.
DbError last_error(sqlite3* connection);

// Runs one statement without parameters and discards any rows.
DbResult<void> execute(sqlite3* connection, std::string_view sql);

// Leaves an open transaction by rolling it back (a failed rollback is dropped: the caller
// reports `error`, the failure that started it) and hands `error` back.
DbError rollback_after(sqlite3* connection, DbError error);

// Runs `body` as a savepoint of the transaction open on `connection`: a failure of `body` undoes
// its writes only, and is returned.
template <class Body>
DbResult<void> in_savepoint(sqlite3* connection, Body&& body) {
    if (auto begun = execute(connection, "SAVEPOINT nested_write"); !begun) return begun;
    if (auto done = body(); !done) {
        (void)execute(connection, "ROLLBACK TO nested_write");
        (void)execute(connection, "RELEASE nested_write");
        return done;
    }
    return execute(connection, "RELEASE nested_write");
}

// Runs `body` (answering DbResult<void>) between `begin` ("BEGIN", "BEGIN IMMEDIATE", ...) and
// COMMIT, all on `connection`, whose lock the caller holds. A failure of `body` or of the COMMIT
// rolls the transaction back and is returned. Inside a transaction already open (a write batch)
// the body runs as a savepoint of it.
template <class Body>
DbResult<void> in_transaction(sqlite3* connection, std::string_view begin, Body&& body) {
    if (sqlite3_get_autocommit(connection) == 0) return in_savepoint(connection, body);
    if (auto begun = execute(connection, begin); !begun) return begun;
    if (auto done = body(); !done) return make_unexpected(rollback_after(connection, done.error()));
    if (auto committed = execute(connection, "COMMIT"); !committed) {
        return make_unexpected(rollback_after(connection, committed.error()));
    }
    return {};
}

class Statement {
  public:
    static DbResult<Statement> prepare(sqlite3* connection, std::string_view sql);
    // Wraps a cached statement: on destruction it is reset and its bindings cleared, not
    // finalized, so that it can go back to the cache.
    static Statement borrow(sqlite3_stmt* cached);

    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    ~Statement();

    // Binds the arguments to ?1, ?2, ... in order. Accepts text, optional text, integers,
    // optional integers and bool (stored as 1 or 0).
    template <class... Args>
    DbResult<void> bind_all(const Args&... args) {
        int index = 0;
        DbResult<void> result;
        (void)(((result = bind(++index, args)).has_value()) && ...);
        return result;
    }

    DbResult<void> bind(int index, std::string_view text);
    DbResult<void> bind(int index, const std::string& text) {
        return bind(index, std::string_view(text));
    }
    DbResult<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    DbResult<void> bind(int index, const std::optional<std::string>& text);
    DbResult<void> bind(int index, std::int64_t value);
    DbResult<void> bind(int index, int value) { return bind(index, std::int64_t{value}); }
    DbResult<void> bind(int index, const std::optional<std::int64_t>& value);
    DbResult<void> bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }

    // Hands the statement over to a cache; this object no longer finalizes it.
    sqlite3_stmt* release() {
        sqlite3_stmt* stmt = stmt_;
        stmt_ = nullptr;
        return stmt;
    }
    // Makes the statement ready to run again; the bindings stay.
    void reset() { sqlite3_reset(stmt_); }

    // Advances one row: true when a row is available, false when done.
    DbResult<bool> step();
    // Steps to the end and answers the number of rows the statement changed.
    DbResult<std::int64_t> run();

    // Column reads of the current row; `column` counts from 0.
    DbResult<std::string> text(int column) const;
    DbResult<std::optional<std::string>> optional_text(int column) const;
    DbResult<std::int64_t> int64(int column) const;
    DbResult<std::optional<std::int64_t>> optional_int64(int column) const;
    DbResult<std::int32_t> int32(int column) const;

  private:
    Statement(sqlite3_stmt* stmt, bool owned) : stmt_(stmt), owned_(owned) {}
    DbResult<void> check_bind(int rc) const;
    DbError wrong_type(int column) const;

    sqlite3_stmt* stmt_;
    bool owned_;
};

// Reads the columns of the current row one after the other and keeps the first failure, so
// that a row mapper reads every field and checks once.
class ColumnReader {
  public:
    explicit ColumnReader(const Statement& stmt) : stmt_(stmt) {}

    void text(std::string& out) { take(stmt_.text(next_++), out); }
    void optional_text(std::optional<std::string>& out) { take(stmt_.optional_text(next_++), out); }
    void int64(std::int64_t& out) { take(stmt_.int64(next_++), out); }
    void optional_int64(std::optional<std::int64_t>& out) {
        take(stmt_.optional_int64(next_++), out);
    }
    void int32(std::int32_t& out) { take(stmt_.int32(next_++), out); }

    // Success, or the first column that failed to read.
    const DbResult<void>& result() const { return result_; }

  private:
    template <class T>
    void take(DbResult<T> value, T& out) {
        if (!result_) return;
        if (value) {
            out = std::move(*value);
        } else {
            result_ = make_unexpected(value.error());
        }
    }

    const Statement& stmt_;
    int next_ = 0;
    DbResult<void> result_;
};

// A prepared statement with ?1, ?2, ... bound to `args`.
template <class... Args>
DbResult<Statement> prepare_bound(sqlite3* connection, std::string_view sql, const Args&... args) {
    auto stmt = Statement::prepare(connection, sql);
    if (!stmt) return stmt;
    if (auto bound = stmt->bind_all(args...); !bound) return make_unexpected(bound.error());
    return stmt;
}

// One statement with its parameters run to the end; answers the number of changed rows.
template <class... Args>
DbResult<std::int64_t> run_statement(sqlite3* connection, std::string_view sql,
                                     const Args&... args) {
    auto stmt = prepare_bound(connection, sql, args...);
    if (!stmt) return make_unexpected(stmt.error());
    return stmt->run();
}

// Every row mapped by `map` (Statement -> DbResult<T>); the first row that fails to map fails
// the whole query.
template <class T, class Map, class... Args>
DbResult<std::vector<T>> query_rows(sqlite3* connection, std::string_view sql, Map map,
                                    const Args&... args) {
    auto stmt = prepare_bound(connection, sql, args...);
    if (!stmt) return make_unexpected(stmt.error());
    std::vector<T> rows;
    for (;;) {
        auto row = stmt->step();
        if (!row) return make_unexpected(row.error());
        if (!*row) return rows;
        auto mapped = map(*stmt);
        if (!mapped) return make_unexpected(mapped.error());
        rows.push_back(std::move(*mapped));
    }
}

// The first row mapped by `map`, or none when the statement yields no row.
template <class T, class Map, class... Args>
DbResult<std::optional<T>> query_first(sqlite3* connection, std::string_view sql, Map map,
                                       const Args&... args) {
    auto stmt = prepare_bound(connection, sql, args...);
    if (!stmt) return make_unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return make_unexpected(row.error());
    if (!*row) return std::optional<T>{};
    auto mapped = map(*stmt);
    if (!mapped) return make_unexpected(mapped.error());
    return std::optional<T>(std::move(*mapped));
}

// The integer in the first column of the first row (a COUNT(*)).
template <class... Args>
DbResult<std::int64_t> query_count(sqlite3* connection, std::string_view sql, const Args&... args) {
    auto first = query_first<std::int64_t>(
        connection, sql, [](const Statement& s) { return s.int64(0); }, args...);
    if (!first) return make_unexpected(first.error());
    return first->value_or(0);
}

}  // namespace quorvy::db
