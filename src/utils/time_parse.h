#pragma once
// Reading RFC 3339 times (the service's times, the stored sync cursor).
#include <optional>
#include <string_view>

#include "utils/clock.h"

namespace quorvy {

// "2024-05-01T10:00:00+02:00", "2024-05-01T08:00:00.123Z", ...: date, "T" (or "t" or a blank),
// time with optional fraction, then "Z" or a numeric offset. None for anything else, including
// out-of-range fields.
std::optional<SystemTime> parse_rfc3339(std::string_view text);

}  // namespace quorvy
