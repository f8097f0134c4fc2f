/*
 * Keeps the pid-file record on disk through a platform::System. write_pidfile renders the record
 * with render_pidfile into a temporary named after our own pid and renames it over
 * cinderwickd.pid. read_pidfile reads the file back, parses it with parse_pidfile and keeps it
 * only while its pid is alive.
 */
#include "supervisor/pidfile.h"

#include <fmt/format.h>

#include "json/record.h"
#include "json/writer.h"
#include "platform/utf8.h"
#include "supervisor/process.h"

namespace cw::supervisor {

// Names the record and ties each member to its JSON key; it is declared for
// std::type_identity<RunningDaemon>, so lookup by that argument's type finds it in this namespace.
constexpr auto json_record(std::type_identity<RunningDaemon>) {
    return json::record<RunningDaemon>("RunningDaemon", json::field<&RunningDaemon::pid>("pid"),
                                       json::field<&RunningDaemon::version>("version"),
                                       json::field<&RunningDaemon::endpoint>("endpoint"));
}

// For pid 42 the second line reads `  "pid": 42,`; the pid is written unquoted in decimal, and the
// two strings are written through json::append_quoted.
std::string render_pidfile(const RunningDaemon& daemon) {
    std::string text;
    text.reserve(128);
    text += "{\n  \"pid\": ";
    text += std::to_string(daemon.pid);
    text += ",\n  \"version\": ";
    json::append_quoted(text, daemon.version);
    text += ",\n  \"endpoint\": ";
    json::append_quoted(text, daemon.endpoint);
    text += "\n}";
    return text;
}

std::optional<RunningDaemon> parse_pidfile(std::string_view text) {
    // Invalid UTF-8 is rejected before the JSON reader sees it.
    if (!platform::is_valid_utf8(text)) return std::nullopt;
    auto daemon = json::decode<RunningDaemon>(text);
    if (!daemon) return std::nullopt;
    return std::move(*daemon);
}

std::expected<void, platform::OsError> write_pidfile(const std::filesystem::path& state_dir,
                                                     const RunningDaemon& daemon, platform::System& system) {
    if (auto created = system.create_directories(state_dir); !created) return created;
    const std::filesystem::path target = state_dir / kPidFileName;
    // Named after our own pid, so writers in different processes never share a temporary.
    const std::filesystem::path temporary =
        state_dir / fmt::format("cinderwickd.pid.tmp-{}", system.own_pid());
    // The temporary file is always a new one: a leftover of a crashed writer that had our pid, or a link
    // put in its place, is removed rather than written through.
    (void)system.remove_file(temporary);
    if (auto written = system.write_file(temporary, render_pidfile(daemon)); !written) return written;
    // The rename swaps in the finished file; if it fails, the temporary stays behind.
    return system.rename_file(temporary, target);
}

std::optional<RunningDaemon> read_pidfile(const std::filesystem::path& state_dir, platform::System& system) {
    auto text = system.read_file(state_dir / kPidFileName);
    if (!text) return std::nullopt;
    auto daemon = parse_pidfile(*text);
    // A record whose pid no longer lives reads as none, and the file is left as it is.
    if (!daemon || !pid_alive(daemon->pid, system)) return std::nullopt;
    return daemon;
}

void remove_pidfile(const std::filesystem::path& state_dir, platform::System& system) {
    (void)system.remove_file(state_dir / kPidFileName);
}

}  // namespace cw::supervisor
