/*
 * Parses a time by fixed positions: date and time fill the first 19 bytes, then pos walks over an
 * optional fraction and the required zone. A mismatch returns nullopt at once. The fields are
 * combined as local time, and the offset is subtracted last to reach UTC.
 */
#include "utils/time_parse.h"

#include <chrono>

namespace quorvy {
namespace {

// Reads exactly `width` digits at `pos`.
bool digits(std::string_view text, std::size_t pos, std::size_t width, int& out) {
    // Checked before any byte is read, so a caller may pass a pos beyond the end of the text.
    if (pos + width > text.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + width; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

std::optional<SystemTime> parse_rfc3339(std::string_view text) {
    using namespace std::chrono;
    int year, month, day, hour, minute, second;
    // The size test must stay ahead of text[4], because the separators are indexed directly.
    if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
        !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) ||
        (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !digits(text, 11, 2, hour) ||
        text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
        !digits(text, 17, 2, second)) {
        return std::nullopt;
    }
    const year_month_day date{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                              std::chrono::day{unsigned(day)}};
    // A leap second (60) is allowed by the format and read as the next second.
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;

    std::size_t pos = 19;
    nanoseconds fraction{0};
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        const std::size_t start = pos;
        long long value = 0;
        int kept = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Digits past the ninth are skipped, which truncates to nanoseconds and keeps value
            // from overflowing.
            if (kept < 9) {
                value = value * 10 + (text[pos] - '0');
                ++kept;
            }
            ++pos;
        }
        if (pos == start) return std::nullopt;
        // Pads to nine digits, so ".5" becomes 500'000'000 ns.
        while (kept < 9) {
            value *= 10;
            ++kept;
        }
        fraction = nanoseconds(value);
    }
    if (pos >= text.size()) return std::nullopt;
    minutes offset{0};
    if (text[pos] == 'Z' || text[pos] == 'z') {
        ++pos;
    } else if (text[pos] == '+' || text[pos] == '-') {
        int oh, om;
        if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
            !digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        offset = hours(oh) + minutes(om);
        if (text[pos] == '-') offset = -offset;
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;

    // 10:00:00+02:00 becomes 08:00:00 UTC; 23:59:60 carries into the next day.
    const auto local = sys_days{date} + hours(hour) + minutes(minute) + seconds(second) + fraction;
    return time_point_cast<SystemTime::duration>(local - offset);
}

}  // namespace quorvy
