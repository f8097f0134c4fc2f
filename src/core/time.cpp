/*
 * Converts between `Timestamp` (Unix seconds plus nanoseconds) and UTC calendar dates or RFC 3339
 * text, and does overflow-checked arithmetic on it. All calendar work goes through a count of days
 * since the epoch: `days_from_civil` and `civil_from_days` map dates to and from that count, and
 * `floor_div` splits seconds into days and second-of-day so instants before the epoch land on the
 * earlier day. Parsing builds the local instant with `from_civil` and then removes the offset;
 * writing splits the seconds back into date and clock fields. Results are built with `from_unix`,
 * and the arithmetic uses the compiler's overflow builtins to return none or clamp rather than
 * wrap.
 */
#include "core/time.h"

#include <limits>

#include <fmt/format.h>

namespace cw::core {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
    // Counts years from March, so the leap day is the last day of a year and January and February
    // belong to the year before.
    y -= m <= 2;
    // Rounds down for negative years too: y = -1 gives (-400) / 400 = -1, not the 0 plain division
    // would give.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year counted from 1 March: March 1 gives 0, January 1 gives (153 * 10 + 2) / 5 =
    // 306.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Inverse of `days_from_civil`: a day count back to year, month (1 to 12) and day.
constexpr Civil civil_from_days(std::int64_t z) noexcept {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // Moves January and February back into their calendar year, undoing the March-based year.
    return {y + (m <= 2), m, d};
}

// Division rounded toward negative infinity: floor_div(-1, 86400) is -1 where plain `/` gives 0;
// floor_div(-86400, 86400) stays -1.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

bool is_leap(std::int64_t y) noexcept {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned days_in_month(std::int64_t y, unsigned m) noexcept {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Expects `m` in 1 to 12, since it indexes the table; the parser checks the month before
    // calling.
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

}  // namespace

Timestamp Timestamp::from_sys(std::chrono::system_clock::time_point point) noexcept {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(point.time_since_epoch()).count();
    // Floors so the nanoseconds stay in 0 to 999,999,999 before the epoch: -1 ns gives second -1
    // and 999,999,999 ns.
    const std::int64_t seconds = floor_div(nanos, kNanosPerSecond);
    return from_unix(seconds, static_cast<std::uint32_t>(nanos - seconds * kNanosPerSecond));
}

Timestamp Timestamp::now() noexcept {
    return from_sys(std::chrono::system_clock::now());
}

Timestamp Timestamp::from_civil(std::int64_t year, unsigned month, unsigned day, unsigned hour,
                                unsigned minute, unsigned second, std::uint32_t nanos) noexcept {
    const std::int64_t days = days_from_civil(year, month, day);
    // Fields are not range-checked; larger values just add seconds, so hour 25 becomes 01:00 on
    // the next day.
    return from_unix(days * 86400 + hour * 3600 + minute * 60 + second, nanos);
}

std::optional<Timestamp> Timestamp::checked_sub_seconds(std::uint64_t seconds) const noexcept {
    // A count above the int64 maximum cannot be cast without changing sign, so it is refused
    // first.
    if (seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    std::int64_t result = 0;
    if (__builtin_sub_overflow(seconds_, static_cast<std::int64_t>(seconds), &result)) return std::nullopt;
    return from_unix(result, nanos_);
}

std::optional<Timestamp> Timestamp::checked_add_millis(std::uint64_t millis) const noexcept {
    const std::uint64_t whole = millis / 1000;
    // At most 999 ms, i.e. 999,000,000 ns, which fits the 32-bit field.
    const auto extra_nanos = static_cast<std::uint32_t>((millis % 1000) * 1'000'000);
    if (whole > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    std::int64_t seconds = 0;
    if (__builtin_add_overflow(seconds_, static_cast<std::int64_t>(whole), &seconds)) return std::nullopt;
    // The sum is below 2,000,000,000, so it cannot wrap a uint32; e.g. 800,000,000 + 300,000,000
    // carries one second and leaves 100,000,000.
    std::uint32_t nanos = nanos_ + extra_nanos;
    if (nanos >= kNanosPerSecond) {
        nanos -= kNanosPerSecond;
        if (__builtin_add_overflow(seconds, std::int64_t{1}, &seconds)) return std::nullopt;
    }
    return from_unix(seconds, nanos);
}

std::expected<std::string, std::string> Timestamp::to_rfc3339() const {
    // Floored so a negative instant gets a second-of-day in 0 to 86399: -1 gives day -1 and 86399,
    // i.e. 1969-12-31T23:59:59.
    const std::int64_t days = floor_div(seconds_, 86400);
    const std::int64_t in_day = seconds_ - days * 86400;
    const Civil civil = civil_from_days(days);
    // The year field is exactly four digits, so a wider year would silently lose digits.
    if (civil.year < 0 || civil.year > 9999) {
        return std::unexpected(
            fmt::format("timestamp year {} cannot be written as RFC 3339 (years 0 to 9999)", civil.year));
    }
    // Written digit by digit: every event in a reply carries up to three of these, and a format call
    // per field was the largest part of encoding one.
    char text[sizeof "YYYY-MM-DDThh:mm:ss.nnnnnnnnnZ"];
    // Writes `value` right to left into exactly `width` places, zero-padded; digits beyond the
    // width are dropped.
    const auto digits = [&text](std::size_t at, std::uint64_t value, std::size_t width) {
        for (std::size_t i = width; i-- > 0; value /= 10) text[at + i] = static_cast<char>('0' + value % 10);
    };
    digits(0, static_cast<std::uint64_t>(civil.year), 4);
    text[4] = '-';
    digits(5, civil.month, 2);
    text[7] = '-';
    digits(8, civil.day, 2);
    text[10] = 'T';
    digits(11, static_cast<std::uint64_t>(in_day / 3600), 2);
    text[13] = ':';
    digits(14, static_cast<std::uint64_t>(in_day / 60 % 60), 2);
    text[16] = ':';
    digits(17, static_cast<std::uint64_t>(in_day % 60), 2);
    std::size_t size = 19;
    // Nine fraction digits, then trailing zeros trimmed: 500,000,000 ns writes ".5", 120,000 ns
    // writes ".00012".
    if (nanos_ != 0) {
        text[19] = '.';
        digits(20, nanos_, 9);
        size = 29;
        while (text[size - 1] == '0') --size;
    }
    text[size++] = 'Z';
    return std::string(text, size);
}

// Reads the text strictly left to right with `pos`, and only accepts it when every character is
// used.
std::expected<Timestamp, std::string> Timestamp::parse_rfc3339(std::string_view text) {
    // Quotes the whole input in every failure message.
    const auto fail = [&](std::string_view why) -> std::unexpected<std::string> {
        return std::unexpected(fmt::format("invalid RFC 3339 date-time '{}': {}", text, why));
    };
    std::size_t pos = 0;
    // Reads exactly `count` ASCII digits; `pos` moves only when all of them are present.
    const auto digits = [&](std::size_t count, unsigned& value) {
        if (pos + count > text.size()) return false;
        value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text[pos + i];
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        pos += count;
        return true;
    };
    // Consumes one character when `predicate` accepts it; fails at the end of the text.
    const auto expect = [&](auto predicate) {
        if (pos >= text.size() || !predicate(text[pos])) return false;
        ++pos;
        return true;
    };
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(4, year) || !expect([](char c) { return c == '-'; }) || !digits(2, month) ||
        !expect([](char c) { return c == '-'; }) || !digits(2, day)) {
        return fail("bad date");
    }
    if (!expect([](char c) { return c == 'T' || c == 't' || c == ' '; })) return fail("missing 'T'");
    if (!digits(2, hour) || !expect([](char c) { return c == ':'; }) || !digits(2, minute) ||
        !expect([](char c) { return c == ':'; }) || !digits(2, second)) {
        return fail("bad time");
    }
    // Short-circuit order matters: `days_in_month` indexes by month, so the month must be checked
    // first; February 29 passes only in leap years.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month))
        return fail("date out of range");
    // A leap second reads as the last nanosecond-rich moment of its minute.
    if (hour > 23 || minute > 59 || second > 60) return fail("time out of range");
    std::uint32_t nanos = 0;
    // Digits after the ninth are consumed but dropped, so the fraction is truncated, not rounded.
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t count = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text[pos] - '0');
            ++count;
            ++pos;
        }
        if (count == 0) return fail("empty fraction");
        // Scales a short fraction up to nanoseconds: ".5" reads 5 and becomes 500,000,000.
        for (std::size_t i = count; i < 9; ++i) nanos *= 10;
    }
    std::int64_t offset_seconds = 0;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const bool negative = text[pos] == '-';
        ++pos;
        unsigned off_hour = 0, off_minute = 0;
        if (!digits(2, off_hour) || !expect([](char c) { return c == ':'; }) || !digits(2, off_minute) ||
            off_hour > 23 || off_minute > 59) {
            return fail("bad offset");
        }
        offset_seconds = static_cast<std::int64_t>(off_hour * 3600 + off_minute * 60);
        if (negative) offset_seconds = -offset_seconds;
    } else {
        return fail("missing offset");
    }
    if (pos != text.size()) return fail("trailing characters");
    // 23:59:60 becomes 23:59:59.999999999 here, after validation, so the value stays inside its
    // own minute.
    if (second == 60) {
        second = 59;
        nanos = 999'999'999;
    }
    const Timestamp local = from_civil(year, month, day, hour, minute, second, nanos);
    // A "+02:00" offset means local time runs ahead of UTC, so 12:00+02:00 becomes 10:00Z.
    return from_unix(local.unix_seconds() - offset_seconds, local.subsec_nanos());
}

std::uint64_t duration_ms_between(Timestamp start, Timestamp end) noexcept {
    std::int64_t seconds = 0;
    // When the seconds difference overflows, the sign of the true difference decides between the
    // two clamp ends.
    if (__builtin_sub_overflow(end.unix_seconds(), start.unix_seconds(), &seconds)) {
        return end > start ? std::numeric_limits<std::uint64_t>::max() : 0;
    }
    // Borrows a second when the nanoseconds go negative: 1.9 s to 3.1 s gives 2 s and -800,000,000
    // ns, then 1 s and 200,000,000 ns, so 1200 ms.
    std::int64_t nanos = static_cast<std::int64_t>(end.subsec_nanos()) - start.subsec_nanos();
    if (nanos < 0) {
        // Borrowing from the minimum would overflow; that difference is negative anyway, so it
        // clamps to 0.
        if (seconds == std::numeric_limits<std::int64_t>::min()) return 0;
        seconds -= 1;
        nanos += kNanosPerSecond;
    }
    if (seconds < 0) return 0;
    std::uint64_t millis = 0;
    // Sub-millisecond nanoseconds are truncated; an overflowing product or sum clamps to the
    // maximum.
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(seconds), std::uint64_t{1000}, &millis) ||
        __builtin_add_overflow(millis, static_cast<std::uint64_t>(nanos / 1'000'000), &millis)) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return millis;
}

// Each call of the returned clock reads the system clock afresh.
Clock system_clock() {
    return [] { return Timestamp::now(); };
}

}  // namespace cw::core
