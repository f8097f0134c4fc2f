#pragma once

// `update-locks`: before a package update replaces the programs' files, stop every running copy of
// cinderwick, cinderwickd and cinderwick-mcp of our own uid whose image lies under the scope
// directory. Everything else is left alone, this process included. Reports on standard error only.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system.h"

namespace cw::cli {

/// The key ownership is decided on: the path as text (invalid UTF-8 replaced), repeated separators
/// folded, trailing ones dropped (the root keeps its "/"). Case and "\" are kept as they are.
std::string normalize_separators(const std::filesystem::path& path);

namespace update_locks {

/// A stop that was carried out: the process ended within the wait, or the wait ran out.
enum class UpdateLockOutcome : std::uint8_t { stopped, terminate_sent };

std::string_view outcome_word(UpdateLockOutcome outcome);

inline constexpr std::chrono::milliseconds kStopWait{2000};

/// Stops one process after `accept` approved the facts read while it is held: the outcome; none when
/// nothing was signalled (the process is gone or is no longer the one approved); an error text.
using Stopper = std::function<std::expected<std::optional<UpdateLockOutcome>, std::string>(
    std::uint32_t pid, const std::function<bool(const platform::ProcessFacts&)>& accept)>;

/// SIGTERM through a pidfd and a wait of `kStopWait`.
Stopper sigterm_stopper(platform::System& system = platform::real_system());

/// The whole run: 0, or 1 when the process table could not be read or a stop failed.
int preflight(const std::filesystem::path& scope_dir, std::ostream& err,
              platform::System& system = platform::real_system(), const Stopper& stop = {});

/// The `update-locks` arm: the report on standard error.
int preflight(const std::string& scope_dir);

}  // namespace update_locks
}  // namespace cw::cli
