#pragma once
// Ending a session: signout (stops the signed-in machinery, wipes the local drive data, tells
// the service, deletes the stored tokens) and clear_session (the same stop and token deletion,
// keeping the drive, the sync root and the database).
#include <functional>
#include <optional>
#include <string>

#include "services/api_types.h"

namespace quorvy {

struct AppState;
class ConflictBook;
class LocalWipe;
class SyncScheduler;

namespace commands {

// The parts a session end stops or wipes; a missing part is skipped.
struct SessionEndParts {
    std::function<void()> release_all_locks;  // server locks, renewal and monitor tasks
    std::function<void()> stop_file_watcher;
    SyncScheduler* scheduler = nullptr;
    ConflictBook* conflicts = nullptr;
    LocalWipe* wipe = nullptr;
};

// Both answer null and never fail.
void signout(AppState& state, const SessionEndParts& parts);
void clear_session(AppState& state, const SessionEndParts& parts);

// Whether the stored user_info names another user or account than `user`: then the local data
// of the previous session must be wiped before the new one uses the drive. No stored user (or
// an unreadable one) is no change.
bool signed_in_account_changed(const std::optional<std::string>& stored_user_info,
                               const AuthUserInfo& user);

}  // namespace commands
}  // namespace quorvy
