/*
 * Matches a program name against the shell table, ignoring ASCII case only for entries that end in
 * ".exe".
 */
#include "daemon/services/shell_interpreters.h"

#include "platform/ascii.h"

namespace cw::daemon::command {

namespace {

bool has_exe_extension(std::string_view entry) noexcept {
    // An entry with no dot has no extension, so "bash" is only matched exactly.
    const auto dot = entry.rfind('.');
    return dot != std::string_view::npos &&
           platform::equals_ignoring_ascii_case(entry.substr(dot + 1), "exe");
}

}  // namespace

std::optional<std::string_view> shell_interpreter(std::string_view program) noexcept {
    for (const auto entry : kShellInterpreters) {
        if (program == entry) return entry;
        // "CMD.EXE" fails the exact match, but the entry "cmd.exe" has an extension and matches
        // when case is ignored.
        if (has_exe_extension(entry) && platform::equals_ignoring_ascii_case(program, entry)) return entry;
    }
    return std::nullopt;
}

}  // namespace cw::daemon::command
