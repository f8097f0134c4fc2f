#pragma once

#include <string_view>

namespace cw::sifters {

/// True for output that only reports progress: a blank line (after trimming Unicode White_Space), a
/// percentage made of digits, "." and "%", a lone spinner character ("*", "-", "/", "\", "|"), or a counter
/// "digits/digits". Pure; `text` is UTF-8.
bool is_progress_line(std::string_view text) noexcept;

}  // namespace cw::sifters
