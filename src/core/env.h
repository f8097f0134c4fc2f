#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace cw::core {

/// Changes to a child process's environment on top of what it inherits: a value sets the variable,
/// none removes it from the child.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>, std::less<>>;

/// "CW_SESSION/u": what `WSLENV` is set to so that the session token reaches WSL.
inline constexpr std::string_view WSLENV_SESSION_VALUE = "CW_SESSION/u";

/// Prepares a child's environment for the session token: with a non-empty `session`, `WSLENV` becomes
/// exactly "CW_SESSION/u" (whatever was inherited); otherwise `WSLENV` is removed from the child so
/// none inherited from the daemon leaks in. Touches no other variable; cannot fail.
void set_wslenv(EnvironmentChanges& child_environment, std::optional<std::string_view> session);

}  // namespace cw::core
