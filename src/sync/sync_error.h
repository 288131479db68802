#pragma once
// SyncError: the failure of a sync run and of one queued change, with the texts the interface
// shows and compares ("Already syncing", "Drive under maintenance", "Offline", "Unauthenticated").
#include <fmt/format.h>

#include <string>
#include <utility>

#include "services/api_error.h"

namespace quorvy {

class SyncError {
  public:
    enum class Kind {
        AlreadySyncing,
        DriveUnderMaintenance,
        Offline,
        Unauthenticated,
        Network,
        Database,
        FileSystem,
        Conflict,
        InvalidData,
        Rejected,
    };

    static SyncError already_syncing() { return {Kind::AlreadySyncing, {}}; }
    static SyncError drive_under_maintenance() { return {Kind::DriveUnderMaintenance, {}}; }
    static SyncError offline() { return {Kind::Offline, {}}; }
    static SyncError unauthenticated() { return {Kind::Unauthenticated, {}}; }
    static SyncError network(std::string text) { return {Kind::Network, std::move(text)}; }
    static SyncError database(std::string text) { return {Kind::Database, std::move(text)}; }
    static SyncError file_system(std::string text) { return {Kind::FileSystem, std::move(text)}; }
    static SyncError conflict(std::string text) { return {Kind::Conflict, std::move(text)}; }
    static SyncError invalid_data(std::string text) { return {Kind::InvalidData, std::move(text)}; }
    static SyncError rejected(std::string text) { return {Kind::Rejected, std::move(text)}; }

    Kind kind() const { return kind_; }
    // The carried text (empty for the first four kinds).
    const std::string& detail() const { return detail_; }
    // "Network error: {}", "Rejected: {}", ... (sync_error_message).
    std::string to_string() const;

    bool operator==(const SyncError&) const = default;

  private:
    SyncError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
};

inline std::string sync_error_message(const SyncError& error) {
    return error.to_string();
}

// Whether a failed API call of the engine is worth another attempt: Network (retried) or
// Rejected (given up), carrying the ApiError's own text. Unauthorized, Server, InvalidResponse,
// Network and Rejected 408/425/429 are retried; Forbidden, NotFound, other Rejected and a
// request that could not be built (InvalidRequest) are not.
SyncError classify_api_error(const ApiError& error);

// The same rule as a flag, for callers that keep their own error type.
bool is_retryable_api_error(const ApiError& error);

// The rule for the steps of an upload (the upload address and its confirmation): as above,
// and NotFound and Rejected 409 are retried as well, since the target may appear or the clash
// clear by the next cycle. The queue's retry limit still gives such a change up in the end.
SyncError classify_upload_error(const ApiError& error);
bool is_retryable_upload_error(const ApiError& error);

}  // namespace quorvy

template <>
struct fmt::formatter<quorvy::SyncError> : fmt::formatter<std::string> {
    template <class FormatContext>
    auto format(const quorvy::SyncError& e, FormatContext& ctx) const {
        return fmt::formatter<std::string>::format(e.to_string(), ctx);
    }
};
