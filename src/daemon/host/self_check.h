#pragma once

// The bootstrap self-check: builds the daemon and exercises it once, end to end (store, audit round
// trip, an audited bucket creation reaching the store, a structural policy denial).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/host/runtime_error.h"
#include "daemon/host/state_build.h"
#include "sifters/simd_check.h"

namespace cw::daemon {

struct SelfCheckReport {
    std::vector<std::string> lines;
    std::uint32_t failures = 0;

    void pass(std::string_view name);
    void fail(std::string_view text);

    /// "cinderwickd self-check:", one line per check, then "  summary: N checks, F failures".
    std::string render() const;
};

/// Builds the daemon from `config` and runs the checks. A failed build is the bootstrap kind; any
/// failed line the self-check kind with "{failures} of {lines} checks failed" (no report then).
/// Blocking; writes nothing anywhere.
/// `prepared` is the data directory a run mode checked already (checked here when absent).
std::expected<std::pair<BuiltDaemon, SelfCheckReport>, RuntimeError> bootstrap_self_check(
    DaemonConfig config, std::optional<DataDir> prepared = std::nullopt);

/// The one log line of a start on a machine where the SIMD engine missed literals of its check (every
/// line scanner then runs the keyword automaton) or, its literals all found, lines of its pattern grid
/// (every line scanner then scans for literals alone); none when the engine is trusted or does not run
/// here at all.
std::optional<std::string> simd_scan_warning(const sifters::SimdCheck& check);

}  // namespace cw::daemon
