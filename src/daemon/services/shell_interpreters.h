#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace cw::daemon::command {

/// Programs `command_start_combed` refuses to run: it is not a shell bridge.
inline constexpr std::array<std::string_view, 16> kShellInterpreters = {
    "sh",      "bash",       "dash",           "zsh",  "fish",     "ksh", "csh",    "tcsh", "ash",
    "busybox", "powershell", "powershell.exe", "pwsh", "pwsh.exe", "cmd", "cmd.exe"};

/// The table entry that refuses `program`: an exact match, or for an entry ending in ".exe" a match
/// ignoring ASCII case (CMD.EXE is cmd.exe; BASH and bash.exe pass).
std::optional<std::string_view> shell_interpreter(std::string_view program) noexcept;

}  // namespace cw::daemon::command
