#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace cw::core {

/// A UTC instant with nanosecond precision: whole seconds since the Unix epoch (any sign) and the
/// nanoseconds within that second (0 to 999,999,999). Wide enough for every date RFC 3339 can write
/// and more, so a value read from outside never overflows here; only writing can fail.
class Timestamp {
  public:
    constexpr Timestamp() = default;

    /// `nanos` above 999,999,999 carries into the seconds.
    static constexpr Timestamp from_unix(std::int64_t seconds, std::uint32_t nanos = 0) noexcept {
        Timestamp t;
        t.seconds_ = seconds + static_cast<std::int64_t>(nanos / 1'000'000'000u);
        t.nanos_ = nanos % 1'000'000'000u;
        return t;
    }
    static Timestamp from_sys(std::chrono::system_clock::time_point point) noexcept;

    /// The system clock now.
    static Timestamp now() noexcept;

    /// The instant of a UTC calendar date and time (proleptic Gregorian); no range check on `year`.
    static Timestamp from_civil(std::int64_t year, unsigned month, unsigned day, unsigned hour = 0,
                                unsigned minute = 0, unsigned second = 0, std::uint32_t nanos = 0) noexcept;

    constexpr std::int64_t unix_seconds() const noexcept { return seconds_; }
    constexpr std::uint32_t subsec_nanos() const noexcept { return nanos_; }

    /// This instant minus whole seconds; none when the result leaves the representable range.
    std::optional<Timestamp> checked_sub_seconds(std::uint64_t seconds) const noexcept;
    /// This instant plus whole milliseconds; none when the result leaves the representable range.
    std::optional<Timestamp> checked_add_millis(std::uint64_t millis) const noexcept;

    /// RFC 3339 text: "YYYY-MM-DDThh:mm:ss", then "." and 1 to 9 digits (trailing zeros dropped) only
    /// when the sub-second part is not zero, then "Z". Fails, with the formatter's text, for a year
    /// outside 0 to 9999.
    std::expected<std::string, std::string> to_rfc3339() const;

    /// Reads RFC 3339 text ("T" or "t" or " " between date and time, fraction of any length, "Z"/"z"
    /// or a "+hh:mm"/"-hh:mm" offset, converted to UTC). Fails with a short description.
    static std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text);

    friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) = default;

  private:
    std::int64_t seconds_ = 0;
    std::uint32_t nanos_ = 0;
};

/// Whole milliseconds from `start` to `end` (truncated toward zero), clamped to the unsigned 64-bit
/// range: an end before the start gives 0.
std::uint64_t duration_ms_between(Timestamp start, Timestamp end) noexcept;

/// Where the core reads "now" from; tests hand in a fixed or stepping clock.
using Clock = std::function<Timestamp()>;

/// The system clock as a `Clock`.
Clock system_clock();

}  // namespace cw::core
