#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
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

/// A test of a line's first bytes for a pattern whose every match starts the line: the pattern read as an
/// automaton over ASCII bytes (a class as its ASCII members, a counted repetition as one without bounds,
/// every assertion as holding), which accepts every line the pattern matches and more. A line is let
/// through at its first byte above 0x7F (decoding may change what follows there, and case folding reaches
/// beyond ASCII), once a prefix could be a whole match, or after `LIMIT` bytes; it is ruled out when no
/// match can go on with its next byte, or when it ends before any prefix could be one.
class StartAutomaton {
  public:
    static constexpr std::size_t MAX_POSITIONS = 64;
    static constexpr std::size_t LIMIT = 64;

    /// The automaton of `pattern` (engine syntax); none when its matches do not all start the text, it can
    /// match the empty text, or it has more than `MAX_POSITIONS` characters.
    static std::shared_ptr<const StartAutomaton> of(std::string_view pattern);

    /// Whether a line starting with `line` (its newline not included) may be matched.
    bool may_match(const char* line, std::size_t size) const noexcept {
        if (steps_.empty()) return may_match_by_positions(line, size);
        // The same walk with the sets of positions numbered ahead: one table step a byte.
        std::uint16_t state = 0;
        const std::size_t end = size < LIMIT ? size : LIMIT;
        for (std::size_t i = 0; i < end; ++i) {
            const auto byte = static_cast<unsigned char>(line[i]);
            if (byte >= 0x80) return true;
            state = steps_[static_cast<std::size_t>(state) * 128 + byte];
            if (state >= ACCEPT) return state == ACCEPT;
        }
        return size >= LIMIT;
    }

    /// Whether `may_match` walks a table (the sets of positions are few enough to number ahead).
    bool tabled() const noexcept { return !steps_.empty(); }

    /// The same, walking the sets of positions themselves.
    bool may_match_by_positions(const char* line, std::size_t size) const noexcept {
        std::uint64_t reach = first_;
        const std::size_t end = size < LIMIT ? size : LIMIT;
        for (std::size_t i = 0; i < end; ++i) {
            const auto byte = static_cast<unsigned char>(line[i]);
            if (byte >= 0x80) return true;
            std::uint64_t at = reach & on_byte_[byte];
            if (at == 0) return false;
            if ((at & last_) != 0) return true;
            reach = 0;
            for (; at != 0; at &= at - 1) reach |= follow_[static_cast<std::size_t>(__builtin_ctzll(at))];
        }
        return size >= LIMIT;
    }

  private:
    friend struct StartAutomatonBuilder;
    std::array<std::uint64_t, 128> on_byte_{};  ///< the positions whose character takes the byte
    std::array<std::uint64_t, MAX_POSITIONS> follow_{};
    std::uint64_t first_ = 0;
    std::uint64_t last_ = 0;
    // The walk as a table, where its sets of positions are few: per set (0 the first) and ASCII byte, the
    // next set, or `ACCEPT` / `REJECT`. Empty when there would be more than `MAX_STATES` sets.
    static constexpr std::uint16_t ACCEPT = 0xFFFE;
    static constexpr std::uint16_t REJECT = 0xFFFF;
    static constexpr std::size_t MAX_STATES = 64;
    std::vector<std::uint16_t> steps_;
    void number_states();
};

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
    /// With `anchored`: a finer test of the line's start, where the pattern allows one.
    std::shared_ptr<const StartAutomaton> start;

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
