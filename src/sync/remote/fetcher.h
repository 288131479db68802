#pragma once
// Pulling the server's changes for a sync cycle: the stored cursor, the delta feed, the paged
// snapshot, the classification of a failed pull, and the cursor the next cycle asks from.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "services/api_error.h"
#include "services/api_types.h"
#include "sync/sync_error.h"
#include "utils/clock.h"
#include "utils/result.h"

namespace quorvy {

class ApiClient;
class Database;

class FetchFailure {
  public:
    enum class Kind { Network, Unauthorized, InvalidResponse };
    Kind kind;
    std::string text;  // empty for Unauthorized
};

// Writes the ERROR line of a failed pull request and classifies it: Forbidden, NotFound,
// Rejected and Server count as Network with the ApiError's text.
FetchFailure log_fetch_error(std::string_view label, std::string_view path, const ApiError& error);
// The sync error of a failed pull, with its ERROR line: Unauthorized gives Unauthenticated,
// InvalidResponse Network "Invalid server response: {}".
SyncError describe_sync_failure(std::string_view label, const FetchFailure& failure);

// The setting last_synced_at as the cursor to send: an RFC 3339 time is rewritten in the
// cursor form (UTC, milliseconds, "Z"); any other text is sent as stored; missing or empty is
// none. A failed read is Database.
Result<std::optional<std::string>, SyncError> read_sync_cursor(Database& db);

// Every page of the snapshot: files and folders of all pages, contacts and companies of the
// first page that has contacts, the last page's serverTime. A page that says hasMore without a
// cursor different from the one just used ends the paging with a warning (it would ask for the
// same page for ever).
Result<ChangesResponse, SyncError> fetch_snapshot(ApiClient& api, std::uint32_t page_size = 1000);

// The delta since `cursor` ("/desktop/sync/changes?since={}").
Result<ChangesResponse, SyncError> fetch_changes(ApiClient& api, std::string_view cursor);

// What a cycle pulls: the delta since the stored cursor, or a snapshot when there is no cursor,
// when the local store is empty, or when the server asks for a reset (which deletes the cursor).
Result<ChangesResponse, SyncError> pull_remote_changes(ApiClient& api, Database& db,
                                                       std::uint32_t page_size = 1000);

// The cursor the next cycle asks from: the pulled answer's serverTime in the cursor form, so
// that nothing changed on the server during the cycle, or under a skewed client clock, is
// missed. When serverTime is not a time, the client time `pulled_at` taken before the pull.
std::string next_sync_cursor(const ChangesResponse& pulled, SystemTime pulled_at);

}  // namespace quorvy
