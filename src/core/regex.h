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

/// Rewrites the named-group opener "(?<name>" to RE2's "(?P<name>" (outside escapes and character
/// classes); "(?<=" and "(?<!" are left alone for the forbidden-construct scan to refuse.
std::string rewrite_named_groups(std::string_view pattern);

/// A rule pattern in the form the engine compiles: named groups rewritten, and \w, \d, \s (and \W, \D,
/// \S, in and out of classes) given their Unicode meaning: letters, marks, numbers and connector
/// punctuation; decimal digits; White_Space. \b keeps the engine's ASCII meaning. The stored rule keeps
/// its text.
std::string engine_pattern(std::string_view pattern);

/// Builds a rule pattern (as `engine_pattern` gives it) with `regex_options()`. The failure is the
/// engine's message; a pattern over the size limit gives exactly
/// "Compiled regex exceeds size limit of 65536 bytes."
std::expected<std::unique_ptr<RE2>, std::string> compile_regex(std::string_view pattern);

}  // namespace cw::core
