#include "daemon/services/shell_interpreters.h"

#include <algorithm>

namespace cw::daemon::command {

namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool has_exe_extension(std::string_view entry) noexcept {
    const auto dot = entry.rfind('.');
    return dot != std::string_view::npos && equal_ignoring_ascii_case(entry.substr(dot + 1), "exe");
}

}  // namespace

std::optional<std::string_view> shell_interpreter(std::string_view program) noexcept {
    for (const auto entry : kShellInterpreters) {
        if (program == entry) return entry;
        if (has_exe_extension(entry) && equal_ignoring_ascii_case(program, entry)) return entry;
    }
    return std::nullopt;
}

}  // namespace cw::daemon::command
