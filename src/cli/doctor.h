#pragma once

// `doctor`: a purely local report. Whether we run inside the source repository and, if so, whether
// its licence, security and policy documents and the built-in rule packs are in place; then the setup
// readiness items, of which only the WSL cleanup grant is really probed. Contacts no daemon.

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace cw::cli {

struct DoctorCheck {
    std::string label;
    bool ok = false;
};

struct ReadinessItem {
    std::string label;
    bool ok = false;
    std::string fix;
};

/// What the doctor learns from WSL; the real one runs wsl.exe, tests hand in answers.
struct WslProbe {
    /// Whether WSL lists at least one distribution.
    std::function<bool()> installed;
    /// Whether sudo runs the cleanup commands without a password inside WSL.
    std::function<bool()> sudo_grant;
};

/// The nearest directory, from `start` upwards, holding CMakeLists.txt, SECURITY.md and POLICY.md as
/// files.
std::optional<std::filesystem::path> find_repository_root(const std::filesystem::path& start);

/// The checks for a root (repository mode) or none (installed mode), tested now.
std::vector<DoctorCheck> doctor_checks(const std::optional<std::filesystem::path>& root);

/// wsl.exe from PATH (absolute entries only), each run bounded by `limit`.
WslProbe system_wsl_probe(std::chrono::milliseconds limit = std::chrono::seconds(10));

/// The report for a working directory (none: it cannot be determined); 1 when inside the repository
/// without its LICENSE, else 0.
int run_doctor(std::ostream& out, const std::optional<std::filesystem::path>& cwd, const WslProbe& wsl);

/// The `doctor` arm: the current directory and the real WSL probe, the report on standard output.
int cmd_doctor();

}  // namespace cw::cli
