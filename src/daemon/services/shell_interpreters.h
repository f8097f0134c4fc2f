#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "platform/ascii.h"

namespace cw::daemon::command {

/// Programs `command_start_combed` refuses to run: it is not a shell bridge.
inline constexpr std::array<std::string_view, 16> kShellInterpreters = {
    "sh",      "bash",       "dash",           "zsh",  "fish",     "ksh", "csh",    "tcsh", "ash",
    "busybox", "powershell", "powershell.exe", "pwsh", "pwsh.exe", "cmd", "cmd.exe"};

/// The table entry that refuses `program`: an exact match, or for an entry ending in ".exe" a match
/// ignoring ASCII case (CMD.EXE is cmd.exe; BASH and bash.exe pass).
inline std::optional<std::string_view> shell_interpreter(std::string_view program) noexcept {
    for (const auto entry : kShellInterpreters) {
        if (program == entry) return entry;
        const bool windows_program = entry.ends_with(".exe");
        if (windows_program && platform::equals_ignoring_ascii_case(program, entry)) return entry;
    }
    return std::nullopt;
}

}  // namespace cw::daemon::command
