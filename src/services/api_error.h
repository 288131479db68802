#pragma once
// The failure of every call of the REST client, with the texts the interface shows.
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>

namespace quorvy {

class ApiError {
  public:
    enum class Kind {
        Network,
        Unauthorized,
        Forbidden,
        NotFound,
        Rejected,
        Server,
        InvalidResponse,
        // The request could not be written (a text in its body is not valid UTF-8); nothing
        // was sent.
        InvalidRequest
    };

    static ApiError network(std::string description) {
        return {Kind::Network, 0, std::move(description)};
    }
    static ApiError unauthorized() { return {Kind::Unauthorized, 0, {}}; }
    static ApiError forbidden() { return {Kind::Forbidden, 0, {}}; }
    static ApiError not_found() { return {Kind::NotFound, 0, {}}; }
    static ApiError rejected(std::uint16_t status, std::string body) {
        return {Kind::Rejected, status, std::move(body)};
    }
    static ApiError server(std::string body) { return {Kind::Server, 0, std::move(body)}; }
    static ApiError invalid_response(std::string description) {
        return {Kind::InvalidResponse, 0, std::move(description)};
    }
    static ApiError invalid_request(std::string description) {
        return {Kind::InvalidRequest, 0, std::move(description)};
    }

    Kind kind() const { return kind_; }
    // The status of a Rejected answer; 0 otherwise.
    std::uint16_t status() const { return status_; }
    // What the answer's body says, on one line and cut short (Rejected, Server; see
    // readable_answer_text), or the description of the failure (Network, InvalidResponse,
    // InvalidRequest); empty for the others.
    const std::string& message() const { return message_; }

    // "Network error: {}", "Authentication required", "Forbidden", "Not found",
    // "Rejected ({}): {}", "Server error: {}", "Invalid response: {}" or "Invalid request: {}".
    std::string to_string() const;
    // As to_string, but an answer body from the sign-in endpoints is replaced by its size: such
    // a body may echo a code or a token. For log lines.
    std::string log_text() const;

    // Marks the body as coming from a sign-in endpoint (see log_text).
    ApiError& with_sensitive_body() {
        sensitive_body_ = true;
        return *this;
    }

    bool operator==(const ApiError& other) const {
        return kind_ == other.kind_ && status_ == other.status_ && message_ == other.message_;
    }

  private:
    ApiError(Kind kind, std::uint16_t status, std::string message)
        : kind_(kind), status_(status), message_(std::move(message)) {}

    Kind kind_;
    std::uint16_t status_;
    std::string message_;
    bool sensitive_body_ = false;
};

}  // namespace quorvy

template <>
struct fmt::formatter<quorvy::ApiError> : fmt::formatter<std::string> {
    template <class FormatContext>
    auto format(const quorvy::ApiError& e, FormatContext& ctx) const {
        return fmt::formatter<std::string>::format(e.to_string(), ctx);
    }
};
