/*
 * Turns a DbError into text, testing the kind first because a Lock error has no message or file.
 */
#include "database/db_error.h"

namespace quorvy {

std::string DbError::to_string() const {
    if (kind_ == Kind::Lock) return "Lock error";
    if (file_.empty()) return fmt::format("SQLite error: {}", message_);
    return fmt::format("SQLite error: {} (file {})", message_, file_);
}

std::string DbError::debug_string() const {
    if (kind_ == Kind::Lock) return "Lock";
    // Doubled braces print as single ones; {:?} quotes and escapes, so a line break in the message
    // prints as \n.
    return fmt::format("Sqlite(SqliteFailure {{ code: {}, message: {:?}, file: {:?} }})", code_,
                       message_, file_);
}

}  // namespace quorvy
