#include "sync/sync_error.h"

namespace quorvy {

std::string SyncError::to_string() const {
    switch (kind_) {
        case Kind::AlreadySyncing:
            return "Already syncing";
        case Kind::DriveUnderMaintenance:
            return "Drive under maintenance";
        case Kind::Offline:
            return "Offline";
        case Kind::Unauthenticated:
            return "Unauthenticated";
        case Kind::Network:
            return "Network error: " + detail_;
        case Kind::Database:
            return "Database error: " + detail_;
        case Kind::FileSystem:
            return "File system error: " + detail_;
        case Kind::Conflict:
            return "Conflict: " + detail_;
        case Kind::InvalidData:
            return "Invalid data: " + detail_;
        case Kind::Rejected:
            return "Rejected: " + detail_;
    }
    return {};
}

bool is_retryable_api_error(const ApiError& error) {
    switch (error.kind()) {
        case ApiError::Kind::Network:
        case ApiError::Kind::Unauthorized:
        case ApiError::Kind::Server:
        case ApiError::Kind::InvalidResponse:
            return true;
        case ApiError::Kind::Forbidden:
        case ApiError::Kind::NotFound:
        // A request that could not be built (a name that is not valid UTF-8) fails the same way
        // on every attempt.
        case ApiError::Kind::InvalidRequest:
            return false;
        case ApiError::Kind::Rejected:
            return error.status() == 408 || error.status() == 425 || error.status() == 429;
    }
    return false;
}

SyncError classify_api_error(const ApiError& error) {
    return is_retryable_api_error(error) ? SyncError::network(error.to_string())
                                         : SyncError::rejected(error.to_string());
}

bool is_retryable_upload_error(const ApiError& error) {
    // The upload address and its confirmation name a folder, a file or a storage key that
    // another client may be creating, moving or finishing at that moment: a missing target or
    // a clash can pass by the next cycle.
    if (error.kind() == ApiError::Kind::NotFound) return true;
    if (error.kind() == ApiError::Kind::Rejected && error.status() == 409) return true;
    return is_retryable_api_error(error);
}

SyncError classify_upload_error(const ApiError& error) {
    return is_retryable_upload_error(error) ? SyncError::network(error.to_string())
                                            : SyncError::rejected(error.to_string());
}

}  // namespace quorvy
