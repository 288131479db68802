/*
 * Renders an ApiError as text in two forms: to_string with the full message, and log_text, which
 * holds back answer text once with_sensitive_body has marked the error. Both use render, so their
 * wording stays the same.
 */
#include "services/api_error.h"

#include "services/body_text.h"

namespace quorvy {
namespace {

std::string render(ApiError::Kind kind, std::uint16_t status, const std::string& message) {
    switch (kind) {
        case ApiError::Kind::Network:
            return fmt::format("Network error: {}", message);
        case ApiError::Kind::Unauthorized:
            return "Authentication required";
        case ApiError::Kind::Forbidden:
            return "Forbidden";
        case ApiError::Kind::NotFound:
            return "Not found";
        case ApiError::Kind::Rejected:
            return fmt::format("Rejected ({}): {}", status, message);
        case ApiError::Kind::Server:
            return fmt::format("Server error: {}", message);
        case ApiError::Kind::InvalidResponse:
            return fmt::format("Invalid response: {}", message);
        case ApiError::Kind::InvalidRequest:
            return fmt::format("Invalid request: {}", message);
    }
    // Reached only by a value outside the enum; a new Kind needs its own case above.
    return "Unknown API error";
}

}  // namespace

std::string ApiError::to_string() const {
    return render(kind_, status_, message_);
}

std::string ApiError::log_text() const {
    if (!sensitive_body_) return to_string();
    switch (kind_) {
        case Kind::Rejected:
        case Kind::Server:
            // Only the message is replaced, so the log line keeps the prefix and the status.
            return render(kind_, status_, withheld_body_summary(message_));
        case Kind::InvalidResponse:
            // A reader's description may quote parts of the answer.
            return render(kind_, status_, redact_quoted(message_));
        default:
            return to_string();
    }
}

}  // namespace quorvy
