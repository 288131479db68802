#pragma once
// Times as the service writes them ("2024-05-01T08:00:00.000Z") and reads them back.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorvy::dev_service {

using TimePoint = std::chrono::system_clock::time_point;

// UTC with milliseconds and "Z".
std::string format_time(TimePoint t);

// RFC 3339: date, "T", time with an optional fraction, then "Z" or a numeric offset.
std::optional<TimePoint> parse_time(std::string_view text);

// Whole seconds since the epoch, as pre-signed addresses carry them.
std::int64_t unix_seconds(TimePoint t);

}  // namespace quorvy::dev_service
