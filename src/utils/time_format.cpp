/*
 * Turns a SystemTime into UTC text. split() breaks the time into calendar and clock fields,
 * date_and_time() writes them down to whole seconds, and the two time formats differ only in the
 * fraction and suffix they append; the date format uses the calendar fields alone. No state is
 * kept between calls.
 */
#include "utils/time_format.h"

#include <fmt/format.h>

#include <chrono>

namespace quorvy {
namespace {

struct UtcParts {
    int year;
    unsigned month, day;
    long hours, minutes, seconds;
    long long nanos;  // 0..999'999'999
};

UtcParts split(SystemTime t) {
    using namespace std::chrono;
    const auto ns = time_point_cast<nanoseconds>(t);
    // floor rounds towards the past, so in_day and nanos stay non-negative before 1970 too: one
    // nanosecond before the epoch gives 1969-12-31 23:59:59 with nanos 999'999'999.
    const auto days = floor<std::chrono::days>(ns);
    const year_month_day ymd{days};
    const auto in_day = ns - days;
    const auto secs = floor<seconds>(in_day);
    const hh_mm_ss hms{secs};
    return UtcParts{static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()),
                    static_cast<unsigned>(ymd.day()),
                    static_cast<long>(hms.hours().count()),
                    static_cast<long>(hms.minutes().count()),
                    static_cast<long>(hms.seconds().count()),
                    static_cast<long long>((in_day - secs).count())};
}

std::string date_and_time(const UtcParts& p) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", p.year, p.month, p.day, p.hours,
                       p.minutes, p.seconds);
}

}  // namespace

std::string format_cursor_time(SystemTime t) {
    const UtcParts p = split(t);
    return fmt::format("{}.{:03}Z", date_and_time(p), p.nanos / 1'000'000);
}

std::string format_rfc3339_utc(SystemTime t) {
    const UtcParts p = split(t);
    std::string fraction;
    // The coarsest unit that divides nanos wins: 120'000'000 gives .120, 123'400'000 gives .123400
    // and 5 gives .000000005.
    if (p.nanos == 0) {
        fraction = "";
    } else if (p.nanos % 1'000'000 == 0) {
        fraction = fmt::format(".{:03}", p.nanos / 1'000'000);
    } else if (p.nanos % 1'000 == 0) {
        fraction = fmt::format(".{:06}", p.nanos / 1'000);
    } else {
        fraction = fmt::format(".{:09}", p.nanos);
    }
    return date_and_time(p) + fraction + "+00:00";
}

std::string format_utc_date(SystemTime t) {
    const UtcParts p = split(t);
    return fmt::format("{:04}-{:02}-{:02}", p.year, p.month, p.day);
}

}  // namespace quorvy
