/*
 * Pins three text forms of a system time: the cursor form with three fraction digits and a Z, the
 * RFC 3339 form with +00:00 and a fraction of varying length, and the bare UTC date.
 */
#include "utils/time_format.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quorvy {
namespace {

using namespace std::chrono;

SystemTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds frac = {}) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + frac;
}

TEST(TimeFormat, CursorFormTruncatesToMilliseconds) {
    // 123'999'999 ns must give .123; rounding would give .124.
    EXPECT_EQ(format_cursor_time(at(2026, 3, 5, 10, 20, 30, nanoseconds{123'999'999})),
              "2026-03-05T10:20:30.123Z");
    EXPECT_EQ(format_cursor_time(at(2026, 3, 5, 0, 0, 0)), "2026-03-05T00:00:00.000Z");
}

TEST(TimeFormat, Rfc3339UsesZeroThreeSixOrNineFractionDigits) {
    struct Case {
        nanoseconds frac;
        const char* expected;
    };
    // The fraction takes the shortest of these lengths that loses nothing: 120 ms gives .120,
    // while 100 ns needs all nine digits, .000000100.
    const Case cases[] = {
        {nanoseconds{0}, "2026-03-05T10:20:30+00:00"},
        {milliseconds{120}, "2026-03-05T10:20:30.120+00:00"},
        {microseconds{123456}, "2026-03-05T10:20:30.123456+00:00"},
        {nanoseconds{123456700}, "2026-03-05T10:20:30.123456700+00:00"},
        {nanoseconds{100}, "2026-03-05T10:20:30.000000100+00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_rfc3339_utc(at(2026, 3, 5, 10, 20, 30, c.frac)), c.expected);
    }
}

TEST(TimeFormat, UtcDate) {
    EXPECT_EQ(format_utc_date(at(2026, 12, 31, 23, 59, 59, milliseconds{999})), "2026-12-31");
    EXPECT_EQ(format_utc_date(at(2027, 1, 1, 0, 0, 0)), "2027-01-01");
}

}  // namespace
}  // namespace quorvy
