#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cw::sifters {

/// The patterns the SIMD scan of a read looks for, so that it can tell for the whole read at once which
/// lines a rule can match. The scan reads the raw bytes of the read (`HS_FLAG_MULTILINE`, no UTF-8 mode:
/// "^" and "$" at every line end), where the matcher sees each line decoded: a run of bytes that is not
/// UTF-8 read as U+FFFD, the carriage returns at its end gone, at most its first 8,192 bytes. A scan
/// pattern matches somewhere in the raw bytes of every line whose decoded text its rule matches (it may
/// match more lines, never fewer), except a line cut at the matched limit, which the pipeline always
/// tries. It is built so:
/// - a character beyond ASCII, and every class or "." that can match one, takes a run of bytes above
///   0x7F (one character is one or more such bytes, valid or not);
/// - the ASCII members of a class or of "." are the engine's own (asked of RE2, in both case senses);
///   an ASCII letter ignoring case takes both its cases and the character beyond ASCII the engine folds
///   it with (KELVIN SIGN, LONG S);
/// - "$" also passes the carriage returns the decoded line has lost; "\b" and "\B" hold anywhere;
/// - a repetition with a bound above 32 loses its upper bound, and its lower bound is at most 32;
/// - a run of any characters up to "$" (".*$", ".+$") keeps only the bytes it needs at least: the rest
///   of a line is always there.
/// Nothing in it matches a newline, so its matches stay inside one line.

/// The scan pattern of a regex rule, from its pattern in the engine's syntax (the form it runs in). None
/// when its meaning there cannot be shown to cover the engine's: the pattern cannot be read, can match
/// the empty text, or holds "\C" or a class that matches nothing.
std::optional<std::string> scan_pattern(std::string_view engine_text);

/// The scan pattern of a literal the matched text must contain: a keyword (matched as it is), or a
/// literal some rule cannot match without (`caseless`: its ASCII letters in either case). U+FFFD in it
/// takes a run of bytes above 0x7F. Empty for an empty text.
std::string literal_scan_pattern(std::string_view text, bool caseless);

}  // namespace cw::sifters
