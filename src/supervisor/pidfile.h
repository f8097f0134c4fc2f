#pragma once

// The pid file "cinderwickd.pid" in a state directory: which daemon owns it, its version and the
// endpoint it serves. A hint, never an authority: a reader gets a record only while its process
// lives, and whoever acts on it checks the endpoint and the image too. It only ever changes by a
// rename of a completely written temporary file, so a reader sees the old file or the new one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/os_error.h"
#include "platform/system.h"

namespace cw::supervisor {

struct RunningDaemon {
    std::uint32_t pid = 0;
    std::string version;
    std::string endpoint;

    friend bool operator==(const RunningDaemon&, const RunningDaemon&) = default;
};

inline constexpr std::string_view kPidFileName = "cinderwickd.pid";

/// The record in the file's layout: pretty JSON, two-space indent, LF, no line end after "}".
std::string render_pidfile(const RunningDaemon& daemon);
/// The record of a pid file's text, by the JSON reader's record rules (members in any order, unknown
/// ones skipped, each required once, or a three-element array); none for anything else.
std::optional<RunningDaemon> parse_pidfile(std::string_view text);

/// Creates the state directory (missing parts 0700), writes "cinderwickd.pid.tmp-<own pid>" and
/// renames it over the pid file. The failing step's error is returned; nothing is cleaned up.
std::expected<void, platform::OsError> write_pidfile(const std::filesystem::path& state_dir,
                                                     const RunningDaemon& daemon,
                                                     platform::System& system = platform::real_system());
/// The record of the pid file when it is readable UTF-8, parses, and names a live process; else none.
/// Never changes the file.
std::optional<RunningDaemon> read_pidfile(const std::filesystem::path& state_dir,
                                          platform::System& system = platform::real_system());
/// Deletes the pid file; every error is ignored.
void remove_pidfile(const std::filesystem::path& state_dir,
                    platform::System& system = platform::real_system());

}  // namespace cw::supervisor
