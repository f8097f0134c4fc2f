/*
 * Walks the process table and stops running copies of the three program names that belong to this
 * uid and whose resolved image lies under the resolved scope directory. Each pid passes a facts
 * filter, then goes to a Stopper with an accept check that confirms uid and image again on the
 * held process, so a pid reused in between is not signalled. The report is collected first and
 * written at the end; the exit is 1 when the snapshot or any stop failed.
 */
#include "cli/update_locks.h"

#include <array>
#include <iostream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/utf8.h"
#include "supervisor/terminate.h"

namespace cw::cli {
namespace {

// Exact bare names: no case folding and no extension on this platform.
constexpr std::array<std::string_view, 3> kProgramNames = {"cinderwick", "cinderwickd", "cinderwick-mcp"};

bool is_program_image(std::string_view image) {
    // Only the last component is compared, exactly: "/opt/x/cinderwickd" matches,
    // "cinderwickd.old" does not.
    const std::size_t slash = image.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? image : image.substr(slash + 1);
    for (std::string_view program : kProgramNames) {
        if (name == program) return true;
    }
    return false;
}

std::filesystem::path canonical_or_given(const std::filesystem::path& path) {
    std::error_code error;
    auto canonical = std::filesystem::canonical(path, error);
    // A path that cannot be resolved is compared as given.
    return error ? path : canonical;
}

/// Component-wise: the scope itself or anything below it, never a sibling sharing a name prefix.
bool lies_under(std::string_view image_key, std::string scope_key) {
    // Scope "/opt/cw" becomes "/opt/cw/", so "/opt/cw/bin/cinderwick" matches and
    // "/opt/cw2/cinderwick" does not.
    if (!scope_key.ends_with('/')) scope_key += '/';
    return image_key.starts_with(scope_key);
}

}  // namespace

std::string normalize_separators(const std::filesystem::path& path) {
    const std::string text = platform::path_to_utf8_lossy(path);
    std::string key;
    key.reserve(text.size());
    for (char c : text) {
        // "/a//b/" becomes "/a/b"; "/" stays "/" because trimming stops at one character.
        if (c == '/' && !key.empty() && key.back() == '/') continue;
        key.push_back(c);
    }
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    return key;
}

namespace update_locks {

std::string_view outcome_word(UpdateLockOutcome outcome) {
    return outcome == UpdateLockOutcome::stopped ? "stopped" : "terminate_sent";
}

Stopper sigterm_stopper(platform::System& system) {
    return [&system](std::uint32_t pid, const std::function<bool(const platform::ProcessFacts&)>& accept)
               -> std::expected<std::optional<UpdateLockOutcome>, std::string> {
        auto result = supervisor::terminate_process(pid, accept, kStopWait, system);
        if (!result) return std::unexpected(result.error().display());
        // Refused maps to none, so the pid is neither counted nor reported; a terminate error
        // becomes its display text.
        switch (*result) {
            case platform::KillResult::Refused:
                return std::nullopt;
            case platform::KillResult::Signalled:
                return UpdateLockOutcome::terminate_sent;
            case platform::KillResult::Exited:
                return UpdateLockOutcome::stopped;
        }
        return std::nullopt;
    };
}

int preflight(const std::filesystem::path& scope_dir, std::ostream& err, platform::System& system,
              const Stopper& stop) {
    // The conditional yields a temporary Stopper, which lives for the whole call because it is
    // bound to a const reference.
    const Stopper& stopper = stop ? stop : sigterm_stopper(system);
    std::vector<std::string> report;
    std::size_t stops = 0;
    std::size_t failures = 0;
    report.push_back("cinderwick: update-lock preflight scope " + normalize_separators(scope_dir));

    auto pids = system.list_pids();
    if (!pids) {
        ++failures;
        report.push_back("cinderwick: update-lock process snapshot failed: " + pids.error().display());
    } else {
        const std::uint32_t own_pid = system.own_pid();
        const uid_t own_uid = system.own_uid();
        const std::string scope_key = normalize_separators(canonical_or_given(scope_dir));
        for (std::uint32_t pid : *pids) {
            if (pid == own_pid) continue;
            auto facts = system.process_facts(pid);
            // Gone, unreadable, another user's or another program: not ours to touch, not reported.
            if (!facts || facts->image.empty() || facts->uid != own_uid || !is_program_image(facts->image)) {
                continue;
            }
            const std::string image = platform::to_utf8_lossy(facts->image);
            if (!lies_under(normalize_separators(canonical_or_given(facts->image)), scope_key)) continue;
            // Copied so the accept check compares with the image seen here, not with what the pid
            // holds when it is read again.
            const std::string held_image = facts->image;
            auto stopped = stopper(pid, [&](const platform::ProcessFacts& held) {
                return held.uid == own_uid && held.image == held_image;
            });
            if (!stopped) {
                ++failures;
                report.push_back(
                    fmt::format("cinderwick: failed to stop pid {} ({}): {}", pid, image, stopped.error()));
            } else if (*stopped) {
                ++stops;
                report.push_back(
                    fmt::format("cinderwick: {} pid {} ({})", outcome_word(**stopped), pid, image));
            }
        }
        // Pids answered with none count neither as stops nor as failures.
        if (stops == 0 && failures == 0)
            report.push_back("cinderwick: no owned running binaries found for update.");
    }
    for (const auto& line : report) err << line << '\n';
    err.flush();
    return failures > 0 ? 1 : 0;
}

int preflight(const std::string& scope_dir) {
    return preflight(std::filesystem::path(scope_dir), std::cerr);
}

}  // namespace update_locks
}  // namespace cw::cli
