#pragma once
// The two UTC time texts the program writes.
#include <string>

#include "utils/clock.h"

namespace quorvy {

// "2026-03-05T10:20:30.123Z": the sync cursor form; milliseconds truncated, never rounded.
std::string format_cursor_time(SystemTime t);

// "2026-03-05T10:20:30.123456789+00:00": RFC 3339 with a zero offset and as many fraction digits
// (none, 3, 6 or 9) as the non-zero sub-second digits need.
std::string format_rfc3339_utc(SystemTime t);

// "2026-03-05": the UTC date.
std::string format_utc_date(SystemTime t);

}  // namespace quorvy
