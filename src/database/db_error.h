#pragma once
// DbError: the failure of every database operation.
#include <fmt/format.h>

#include <string>
#include <utility>

#include "utils/result.h"

namespace quorvy {

class DbError {
  public:
    enum class Kind { Sqlite, Lock };

    // A failure reported by SQLite (or a row that cannot be mapped); `message` is SQLite's text,
    // `file` the database file it concerns (empty when not known).
    static DbError sqlite(std::string message, int code = 1, std::string file = {}) {
        return DbError(Kind::Sqlite, std::move(message), code, std::move(file));
    }
    // The connection's mutex could not be taken. Kept for the contract; a C++ mutex is never
    // poisoned, so nothing produces it today.
    static DbError lock() { return DbError(Kind::Lock, {}, 0, {}); }

    Kind kind() const { return kind_; }
    // SQLite's own text (empty for Lock).
    const std::string& message() const { return message_; }
    // SQLite's extended result code (0 for Lock).
    int code() const { return code_; }
    // The database file, or "" when not known.
    const std::string& file() const { return file_; }

    // "SQLite error: {}" or "Lock error": the text commands hand to the interface. The SQLite
    // text is followed by " (file {path})" when the file is known.
    std::string to_string() const;
    // "Sqlite(...)" or "Lock", for log lines that want the detail.
    std::string debug_string() const;

    bool operator==(const DbError&) const = default;

  private:
    DbError(Kind kind, std::string message, int code, std::string file)
        : kind_(kind), message_(std::move(message)), code_(code), file_(std::move(file)) {}

    Kind kind_;
    std::string message_;
    int code_;
    std::string file_;
};

template <class T>
using DbResult = Result<T, DbError>;

// The failure to take the connection's mutex, as every operation reports it.
inline DbError lock_error() {
    return DbError::lock();
}

}  // namespace quorvy

template <>
struct fmt::formatter<quorvy::DbError> : fmt::formatter<std::string> {
    template <class FormatContext>
    auto format(const quorvy::DbError& e, FormatContext& ctx) const {
        return fmt::formatter<std::string>::format(e.to_string(), ctx);
    }
};
