#pragma once

// Writing the client's output. Data goes to standard output, diagnostics to standard error; a write
// that fails (a closed pipe: SIGPIPE is ignored) is reported to the caller, never retried.

#include <cstdio>
#include <string_view>

namespace cw::cli {

/// Writes all of `text`; false when the stream refuses it.
bool write_all(std::FILE* stream, std::string_view text);

/// Writes all of `text` and flushes; false when either fails.
bool write_and_flush(std::FILE* stream, std::string_view text);

/// Standard output for a command's result: written whole, then flushed; 0, or 1 when it fails.
int print_result(std::string_view text);

}  // namespace cw::cli
