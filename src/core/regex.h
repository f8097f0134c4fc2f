#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <re2/re2.h>

namespace cw::core {

/// The compiled-program size limit and lazy-DFA cache limit of a rule's regular expression.
inline constexpr std::int64_t REGEX_SIZE_LIMIT = 65'536;

/// The engine options every rule pattern is built with: UTF-8, leftmost-first, case-sensitive,
/// logging off, and a memory budget whose program share is `REGEX_SIZE_LIMIT` bytes (RE2 gives
/// two thirds of `max_mem` to the forward program; the rest of that share feeds the DFA cache).
RE2::Options regex_options();

/// Rewrites the named-group opener "(?<name>" to RE2's "(?P<name>" (not in escapes, classes or quoted
/// text); "(?<=" and "(?<!" are left alone for the forbidden-construct scan to refuse.
std::string rewrite_named_groups(std::string_view pattern);

/// A rule pattern in the form the engine compiles: named groups rewritten, and \w, \d, \s (and \W, \D,
/// \S, in and out of classes) given their Unicode meaning: letters, marks, numbers and connector
/// punctuation; decimal digits; White_Space. \b keeps the engine's ASCII meaning, and text quoted by
/// "\Q...\E" stays as it is. The stored rule keeps its text.
std::string engine_pattern(std::string_view pattern);

/// The budget of the form a rule runs in, whose Unicode classes take far more program than the engine's
/// own ASCII classes (one `\w` about 1,450 instructions against 3). Eight times the budget of
/// `regex_options()`: a 512 KiB program, about 40 Unicode `\w` or `\W`, compiled in well under a second.
/// A rule that needs more runs with the engine's ASCII classes, as it is judged.
inline constexpr std::int64_t ENGINE_MAX_MEM = REGEX_SIZE_LIMIT * 3 / 2 * 8;

/// `regex_options()` with `ENGINE_MAX_MEM` as the memory budget.
RE2::Options engine_options();

/// Judges a rule pattern as written: named groups rewritten, the classes with the engine's own meaning,
/// built with `regex_options()`. Whether a rule fits is decided here, so the Unicode classes it runs with
/// never refuse it. The failure is the engine's message; a pattern over the size limit gives exactly
/// "Compiled regex exceeds size limit of 65536 bytes."
std::expected<std::unique_ptr<RE2>, std::string> compile_regex(std::string_view pattern);

/// A rule pattern in the form it runs in.
struct RunningRegex {
    std::unique_ptr<RE2> regex;
    /// Program instructions its Unicode classes add to the pattern as judged; 0 when it runs as judged.
    std::int64_t added_size = 0;
    bool unicode() const noexcept { return added_size > 0; }
};

/// The form of `pattern` that runs, given `judged` (what `compile_regex` built for it): the
/// `engine_pattern` form within `ENGINE_MAX_MEM`, else `judged` itself.
RunningRegex running_regex(std::string_view pattern, std::unique_ptr<RE2> judged);

/// The form of a rule's running pattern (`running`, built from `pattern` with Unicode classes when
/// `unicode`) for lines of ASCII text alone, read byte by byte: its Perl classes hold what their running
/// meaning holds of ASCII, so on an ASCII line it matches and captures exactly as `running` does, with a
/// smaller program. None for a pattern that may mean otherwise there (a byte past ASCII, an escape naming
/// a code point, a property or a single byte, quoted text), or whose groups come out otherwise.
std::unique_ptr<RE2> ascii_regex(std::string_view pattern, const RE2& running, bool unicode);

}  // namespace cw::core
