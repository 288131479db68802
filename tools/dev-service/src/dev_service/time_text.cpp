/*
 * Converts between time points and RFC 3339 text, by way of calendar fields in UTC. Parsing moves
 * one position through the text with two small helpers, which advance it only when they succeed,
 * and gives no value at the first mismatch. Writing keeps milliseconds, so a time parsed with a
 * finer fraction loses the rest when it is written again.
 */
#include "dev_service/time_text.h"

#include <fmt/format.h>

#include <cctype>
#include <ctime>

namespace quorvy::dev_service {

using namespace std::chrono;

std::string format_time(TimePoint t) {
    auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    // Division rounds toward zero, so times before 1970 need the shift to round down. For -1 ms
    // this gives second -1 and 999 ms, written as 23:59:59.999 on the last day of 1969, and the
    // milliseconds stay within 0 to 999.
    auto secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    auto millis = static_cast<int>(ms - static_cast<std::int64_t>(secs) * 1000);
    std::tm tm{};
    // This variant fills the caller's struct, where plain gmtime would use a buffer shared between
    // threads.
    gmtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

namespace {

// Reads exactly `width` digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t width) {
    if (pos + width > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        char c = text[pos + i];
        // The cast matters: isdigit is undefined for a negative char, which a non-ASCII byte can
        // be.
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    pos += width;
    return value;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

}  // namespace

std::optional<TimePoint> parse_time(std::string_view text) {
    std::size_t pos = 0;
    auto year = digits(text, pos, 4);
    if (!year || !expect(text, pos, '-')) return std::nullopt;
    auto month = digits(text, pos, 2);
    if (!month || !expect(text, pos, '-')) return std::nullopt;
    auto day = digits(text, pos, 2);
    if (!day || pos >= text.size() || (text[pos] != 'T' && text[pos] != 't')) return std::nullopt;
    ++pos;
    auto hour = digits(text, pos, 2);
    if (!hour || !expect(text, pos, ':')) return std::nullopt;
    auto minute = digits(text, pos, 2);
    if (!minute || !expect(text, pos, ':')) return std::nullopt;
    auto second = digits(text, pos, 2);
    if (!second) return std::nullopt;
    // A second of 60 is let through for leap seconds. The conversion below carries it into the
    // next minute.
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
        *second > 60) {
        return std::nullopt;
    }

    std::int64_t nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        int count = 0;
        while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
            // Nine digits make whole nanoseconds. Further digits are read past but dropped, which
            // also keeps the number from overflowing.
            if (count < 9) nanos = nanos * 10 + (text[pos] - '0');
            ++count;
            ++pos;
        }
        if (count == 0) return std::nullopt;
        // Scales a short fraction up: ".5" reads as 5 with one digit, and eight multiplications
        // make it 500000000 ns.
        for (int i = count; i < 9; ++i) nanos *= 10;
    }

    int offset_minutes = 0;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        auto oh = digits(text, pos, 2);
        if (!oh || !expect(text, pos, ':')) return std::nullopt;
        auto om = digits(text, pos, 2);
        if (!om || *oh > 23 || *om > 59) return std::nullopt;
        // The sign applies to hours and minutes together: "-05:30" gives -330.
        offset_minutes = sign * (*oh * 60 + *om);
    } else {
        return std::nullopt;
    }
    // Anything left after the zone makes the whole text invalid.
    if (pos != text.size()) return std::nullopt;

    std::tm tm{};
    tm.tm_year = *year - 1900;
    tm.tm_mon = *month - 1;
    tm.tm_mday = *day;
    tm.tm_hour = *hour;
    tm.tm_min = *minute;
    tm.tm_sec = *second;
    // Reads the fields as UTC, where mktime would apply the machine's local time zone.
    auto secs = timegm(&tm);
    // The offset says how far local time is ahead of UTC, so it is subtracted: 10:00:00+02:00
    // becomes 08:00:00 UTC.
    return TimePoint(duration_cast<system_clock::duration>(seconds(secs) - minutes(offset_minutes) +
                                                           nanoseconds(nanos)));
}

// The fraction is cut off, not rounded: 1.9 seconds after the epoch gives 1.
std::int64_t unix_seconds(TimePoint t) {
    return duration_cast<seconds>(t.time_since_epoch()).count();
}

}  // namespace quorvy::dev_service
