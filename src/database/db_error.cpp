#include "database/db_error.h"

namespace quorvy {

std::string DbError::to_string() const {
    if (kind_ == Kind::Lock) return "Lock error";
    return fmt::format("SQLite error: {}", message_);
}

std::string DbError::debug_string() const {
    if (kind_ == Kind::Lock) return "Lock";
    return fmt::format("Sqlite(SqliteFailure {{ code: {}, message: {:?} }})", code_, message_);
}

}  // namespace quorvy
