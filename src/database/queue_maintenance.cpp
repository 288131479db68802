// Database methods on change_queue for the sync engine: dropping and rewriting queued changes.
#include "database/connection.h"
#include "database/statement.h"

namespace quorvy {
namespace {

// Brings a root to exactly one slash at its end, so that the prefix test matches whole folder
// names: "C:/Drive//" becomes "C:/Drive/", which "C:/Drive2/a.txt" does not start with.
std::string with_trailing_slash(std::string_view root) {
    std::string out(root);
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    // An empty root becomes "/", and a lone "/" passes through unchanged.
    if (out.empty() || out.back() != '/') out.push_back('/');
    return out;
}

}  // namespace

// Answers how many rows went. Updates already processing, failed or completed stay, as do other
// operations on the same entity.
DbResult<std::int64_t> Database::drop_pending_updates(std::string_view entity_id) {
    std::lock_guard lock(mutex_);
    return db::run_statement(connection_,
                             "DELETE FROM change_queue WHERE entity_id = ?1 AND operation = "
                             "'update' AND status = 'pending'",
                             entity_id);
}

// substr() counts characters, so it is given the character length of the old prefix; the
// comparison itself is a byte-exact prefix test.
constexpr std::string_view kRewriteQueuedRoot =
    "UPDATE change_queue SET local_path = ?2 || substr(local_path, length(?1) + 1) WHERE status "
    "IN ('pending', 'processing') AND substr(local_path, 1, length(?1)) = ?1";

// With roots "C:/Old" and "D:/New", the prefix "C:/Old/" has 7 characters, so "C:/Old/a.txt" keeps
// its text from character 8 and becomes "D:/New/a.txt". Rows with a NULL path do not match.
DbResult<std::int64_t> Database::rewrite_queued_root(std::string_view old_root,
                                                     std::string_view new_root) {
    const std::string from = with_trailing_slash(old_root);
    const std::string to = with_trailing_slash(new_root);
    std::lock_guard lock(mutex_);
    return db::run_statement(connection_, kRewriteQueuedRoot, from, to);
}

// Stores the drive_folder_path setting and rewrites the queued paths in one transaction, so a
// failure of either leaves both as they were. Answers the number of rewritten rows.
DbResult<std::int64_t> Database::store_moved_drive_folder(std::string_view setting_value,
                                                          std::string_view old_root,
                                                          std::string_view new_root) {
    const std::string from = with_trailing_slash(old_root);
    const std::string to = with_trailing_slash(new_root);
    std::int64_t rewritten = 0;
    // Taken once for the whole transaction; the body uses the db helpers on the connection
    // directly, not the methods that lock mutex_ themselves.
    std::lock_guard lock(mutex_);
    auto done = db::in_transaction(connection_, "BEGIN IMMEDIATE", [&]() -> DbResult<void> {
        auto stored = db::run_statement(
            connection_, "INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)",
            std::string_view("drive_folder_path"), setting_value);
        if (!stored) return make_unexpected(std::move(stored.error()));
        auto moved = db::run_statement(connection_, kRewriteQueuedRoot, from, to);
        if (!moved) return make_unexpected(std::move(moved.error()));
        // The body can only answer success or failure, so the count leaves through the captured
        // variable and is returned only after the commit succeeded.
        rewritten = *moved;
        return {};
    });
    if (!done) return make_unexpected(std::move(done.error()));
    return rewritten;
}

}  // namespace quorvy
