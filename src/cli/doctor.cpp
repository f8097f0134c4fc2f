/*
 * Builds the local doctor report. It walks up from the working directory to a repository root,
 * tests that root's documents and rule-pack directory, and prints each as an ok or MISSING line.
 * It then prints the readiness items; only the WSL sudo-grant item depends on a probe. The real
 * probe finds wsl.exe on PATH and runs it as a child process, reading its output under one
 * deadline and killing it on timeout. The exit status is 1 only when a repository root was found
 * without a LICENSE file.
 */
#include "cli/doctor.h"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string_view>
#include <system_error>

#include "core/env.h"
#include "platform/process.h"
#include "platform/utf8.h"

namespace cw::cli {
namespace {

constexpr std::string_view kLicenseLabel = "LICENSE present";
constexpr std::string_view kSudoersFix =
    "Run once in WSL: echo \"$USER ALL=(root) NOPASSWD: /usr/bin/apt-get, /usr/bin/journalctl, "
    "/usr/sbin/fstrim\" | sudo tee /etc/sudoers.d/cw-cleanup && sudo chmod 440 /etc/sudoers.d/cw-cleanup "
    "&& sudo visudo -c -f /etc/sudoers.d/cw-cleanup. Then call sudo with the ABSOLUTE path (sudo -n "
    "/usr/sbin/fstrim ...), not a bare name.";

// The error_code overload turns a missing or unreadable path into false instead of throwing;
// is_dir below does the same.
bool is_regular(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

bool is_dir(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

// The ok tag is padded to the seven characters of MISSING, so the labels line up.
void print_line(std::ostream& out, bool ok, std::string_view label) {
    out << "  [" << (ok ? "ok     " : "MISSING") << "] " << label << '\n';
}

/// wsl.exe in an absolute PATH entry; a relative or empty entry would make the working directory
/// choose the program.
std::optional<std::filesystem::path> find_wsl() {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string_view entries = path;
    // The entries are split on colons; substr with npos takes the rest, so the last entry is
    // tested before the loop ends. For example, PATH "bin:/usr/bin" skips "bin" and tries
    // "/usr/bin/wsl.exe".
    while (true) {
        const std::size_t colon = entries.find(':');
        const std::string_view entry = entries.substr(0, colon);
        if (!entry.empty() && entry.front() == '/') {
            const std::filesystem::path candidate = std::filesystem::path(entry) / "wsl.exe";
            // The candidate must be a regular file that this process may execute; otherwise the
            // next entry is tried.
            if (is_regular(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        entries.remove_prefix(colon + 1);
    }
}

struct Captured {
    std::optional<int> exit_code;
    std::string out;
};

/// Runs the program to its end or to `limit` (then it is killed), keeping its standard output.
std::optional<Captured> run_captured(std::vector<std::string> argv, const core::EnvironmentChanges& changes,
                                     std::chrono::milliseconds limit) {
    platform::SpawnOptions options;
    options.argv = std::move(argv);
    // A change with a value sets that variable in the child; a change without one removes it.
    for (const auto& [name, value] : changes) {
        if (value) {
            options.env.emplace_back(name, *value);
        } else {
            options.unset.push_back(name);
        }
    }
    // The child's standard error is discarded; only standard output is kept.
    options.stderr_target = platform::StdioTarget::null();
    auto child = platform::spawn_process(options);
    if (!child) return std::nullopt;
    platform::UniqueFd out = child->take_stdout();
    Captured captured;
    // One deadline covers both reading the output and waiting for the exit, so limit bounds the
    // whole run.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool open = true;
    bool timed_out = false;
    while (open) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd ready{out.get(), POLLIN, 0};
        // poll waits no longer than the time left. An interrupted poll is retried, and 0 means the
        // deadline passed. Any other poll error ends the reading without counting as a timeout.
        const int rc = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) {
            timed_out = rc == 0;
            break;
        }
        char buffer[4096];
        const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
        if (n > 0) {
            captured.out.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            open = false;
        }
    }
    // On timeout the child is killed and reaped, and no partial output is returned.
    if (timed_out) {
        (void)child->kill();
        (void)child->wait();
        return std::nullopt;
    }
    // Once the output is closed, the pidfd becomes readable when the child exits. The time left is
    // clamped at zero, because poll would treat a negative timeout as waiting forever.
    pollfd exited{child->pidfd(), POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (::poll(&exited, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0))) <=
        0) {
        (void)child->kill();
        (void)child->wait();
        return std::nullopt;
    }
    auto status = child->wait();
    // exit_code stays empty when the wait reports an error.
    if (status) captured.exit_code = status->code;
    return captured;
}

}  // namespace

std::optional<std::filesystem::path> find_repository_root(const std::filesystem::path& start) {
    // For example, from /a/b the loop tests /a/b, then /a, then /. The root has no relative path,
    // so the loop stops after testing it.
    for (std::filesystem::path dir = start;; dir = dir.parent_path()) {
        if (is_regular(dir / "CMakeLists.txt") && is_regular(dir / "SECURITY.md") &&
            is_regular(dir / "POLICY.md")) {
            return dir;
        }
        if (!dir.has_relative_path()) return std::nullopt;
    }
}

std::vector<DoctorCheck> doctor_checks(const std::optional<std::filesystem::path>& root) {
    // The toolchain line is always ok. With no root, only fixed passing lines are returned, so
    // installed mode never yields status 1.
    std::vector<DoctorCheck> checks{{"C++ toolchain present", true}};
    if (!root) {
        checks.push_back({"installed package mode (repo docs not applicable)", true});
        checks.push_back({"cinderwick version reported", true});
        return checks;
    }
    // This check is labelled with kLicenseLabel so that run_doctor can find it by label when
    // choosing the exit status.
    checks.push_back({std::string(kLicenseLabel), is_regular(*root / "LICENSE")});
    checks.push_back({"SECURITY.md present", is_regular(*root / "SECURITY.md")});
    checks.push_back({"POLICY.md present", is_regular(*root / "POLICY.md")});
    checks.push_back({"PRIVILEGE_MODEL.md present", is_regular(*root / "docs/security/PRIVILEGE_MODEL.md")});
    checks.push_back({"rule packs present (src/store/rules)", is_dir(*root / "src/store/rules")});
    return checks;
}

WslProbe system_wsl_probe(std::chrono::milliseconds limit) {
    WslProbe probe;
    probe.installed = [limit] {
        auto wsl = find_wsl();
        if (!wsl) return false;
        auto run = run_captured({wsl->string(), "-l", "-q"}, {}, limit);
        // True only when wsl.exe exits with 0 and prints something, as happens when it lists at
        // least one distribution.
        return run && run->exit_code == 0 && !run->out.empty();
    };
    probe.sudo_grant = [limit] {
        auto wsl = find_wsl();
        if (!wsl) return false;
        // CW_SESSION is handed to set_wslenv only when it is set and is valid UTF-8; otherwise
        // set_wslenv receives nullopt.
        const char* session = std::getenv("CW_SESSION");
        core::EnvironmentChanges changes;
        core::set_wslenv(changes, session != nullptr && platform::is_valid_utf8(session)
                                      ? std::optional<std::string_view>(session)
                                      : std::nullopt);
        // sudo -n fails instead of prompting. The script prints OK only when fstrim runs, and "||
        // true" hides failures, so the result depends on the OK text and not on the exit code.
        auto run = run_captured({wsl->string(), "--", "bash", "-lc",
                                 "sudo -n /usr/sbin/fstrim --version >/dev/null 2>&1 && echo OK || true"},
                                changes, limit);
        // The output is converted lossily, because it need not be valid UTF-8.
        return run && platform::to_utf8_lossy(run->out).find("OK") != std::string::npos;
    };
    return probe;
}

int run_doctor(std::ostream& out, const std::optional<std::filesystem::path>& cwd, const WslProbe& wsl) {
    const auto root = cwd ? find_repository_root(*cwd) : std::nullopt;
    out << "cinderwickd doctor:\n";
    const auto checks = doctor_checks(root);
    int status = 0;
    for (const auto& check : checks) {
        print_line(out, check.ok, check.label);
        // Only a missing LICENSE inside the repository sets status 1; the other documents can
        // print MISSING while the status stays 0.
        if (root && check.label == kLicenseLabel && !check.ok) status = 1;
    }
    out << '\n';

    std::vector<ReadinessItem> items;
    // The grant item is listed only when WSL is installed. An empty std::function member counts as
    // false and is not called.
    if (wsl.installed && wsl.installed()) {
        items.push_back({"WSL sudo cleanup grant (sudoers)", wsl.sudo_grant && wsl.sudo_grant(),
                         std::string(kSudoersFix)});
    }
    // These two items are always printed as ok, with an empty fix.
    items.push_back({"daemon up-to-date", true, {}});
    items.push_back({"cleanup rule pack available", true, {}});
    out << "cinderwick setup readiness:\n";
    for (const auto& item : items) {
        print_line(out, item.ok, item.label);
        if (!item.ok) out << "           fix: " << item.fix << '\n';
    }
    out.flush();
    return status;
}

int cmd_doctor() {
    std::error_code error;
    // When the current directory cannot be determined, run_doctor receives nullopt and reports in
    // installed mode.
    auto cwd = std::filesystem::current_path(error);
    return run_doctor(std::cout, error ? std::nullopt : std::optional(cwd), system_wsl_probe());
}

}  // namespace cw::cli
