#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cw::sifters {

/// A literal a line must contain for a rule to match it.
struct RequiredLiteral {
    std::string text;       ///< lower case when `caseless`
    bool caseless = false;  ///< ASCII letters match either case
    friend bool operator==(const RequiredLiteral&, const RequiredLiteral&) = default;
    friend auto operator<=>(const RequiredLiteral&, const RequiredLiteral&) = default;
};

/// The bytes a line may start with, one flag a byte value.
using FirstBytes = std::array<bool, 256>;

/// Adds the bytes of `more` to `into` (the lines either table lets through).
constexpr void add_first_bytes(FirstBytes& into, const FirstBytes& more) noexcept {
    for (std::size_t byte = 0; byte < into.size(); ++byte) into[byte] = into[byte] || more[byte];
}

/// What a line must show before a regex rule can match it, derived from the pattern alone:
/// - `literals` not empty: every match contains one of them (in the rule's own case sense);
/// - else `anchored`: every match starts at the line's start with a byte of `first_bytes` (an empty line
///   never matches);
/// - else nothing is known and every line must be tried.
/// The derivation is conservative: a construct it does not know gives "every line".
struct LineRequirement {
    std::vector<RequiredLiteral> literals;
    bool anchored = false;
    FirstBytes first_bytes{};

    bool every_line() const noexcept { return literals.empty() && !anchored; }
};

/// `pattern` in the engine's syntax (as compiled: named groups rewritten, classes translated).
LineRequirement line_requirement(std::string_view pattern);

/// The bytes a line can start with when every match of `pattern` (engine syntax) starts the line and is
/// not empty; none when that is not known. Bytes above 0x7F stand for one another (a raw byte that is not
/// UTF-8 reads as U+FFFD).
std::optional<FirstBytes> anchored_first_bytes(std::string_view pattern);

/// What the scan of raw output can look for to find a keyword (matched in the decoded line): the
/// keyword, or, when it holds U+FFFD (which stands for bytes that are not UTF-8), its longest part
/// without one; none when nothing is left.
std::optional<RequiredLiteral> raw_scan_literal(std::string_view keyword);

}  // namespace cw::sifters
