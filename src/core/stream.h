#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace cw::core {

/// The output stream a line, a rule, a pointer or an event source refers to. `Meta` is the stream
/// of events the system makes about a job itself; `Other` is every name read that is not one of the
/// first four.
enum class Stream : std::uint8_t { Stdout = 0, Stderr, Meta, File, Other };

inline constexpr std::array<std::string_view, 5> STREAM_NAMES = {"stdout", "stderr", "meta", "file", "other"};

constexpr std::string_view stream_name(Stream stream) noexcept {
    return STREAM_NAMES[static_cast<std::uint8_t>(stream) % STREAM_NAMES.size()];
}

/// Lenient reading: "stdout", "stderr", "meta" and "file" give their values; any other text
/// (including "other", "STDOUT", "pty") gives `Other`. Never fails.
Stream stream_from_name(std::string_view name) noexcept;

}  // namespace cw::core

template <>
struct fmt::formatter<cw::core::Stream> : fmt::formatter<std::string_view> {
    auto format(cw::core::Stream stream, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(cw::core::stream_name(stream), ctx);
    }
};
