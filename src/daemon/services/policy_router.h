#pragma once

// The policy router: every operation that runs a program or touches a file the agent names is put
// to `router::decide` first. It holds no state and writes no audit row; callers act on the verdict.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cw::daemon {

/// The configured profile, in this order.
enum class PolicyProfile : std::uint8_t { DeveloperLocal = 0, RepoOnly, ReadOnlyObserver, AdminDebug };

/// "DeveloperLocal", "RepoOnly", "ReadOnlyObserver", "AdminDebug": the words of verdicts and replies.
std::string_view profile_variant_name(PolicyProfile profile) noexcept;
/// "developer_local", "repo_only", "read_only_observer", "admin_debug": the configuration's words,
/// also those of the runtimes' audit rows.
std::string_view profile_config_word(PolicyProfile profile) noexcept;
std::optional<PolicyProfile> profile_from_config_word(std::string_view word) noexcept;

/// The policy the router reads; never changed after start-up.
struct RouterPolicy {
    /// Canonical when the configured root could be canonicalised, else as configured.
    std::optional<std::filesystem::path> repo_root;
    /// The programs allowed to run, each by its name: the program that name finds along the daemon's
    /// own PATH (looked up at each decision). Absent when none are configured (an empty list is absent).
    std::optional<std::vector<std::string>> command_allow_list;
    PolicyProfile profile = PolicyProfile::DeveloperLocal;

    /// The policy as the daemon builds it from its configuration: the root canonicalised when it
    /// names an existing path, an empty allow list dropped.
    static RouterPolicy from_config(PolicyProfile profile, std::optional<std::filesystem::path> repo_root,
                                    std::optional<std::vector<std::string>> allow_roots);
};

/// The operation kinds the per-profile tables are written over. Only `Command`, `ReadPath` and
/// `WatchPath` carry data; the other kinds are defined by the tables but nothing requests them.
enum class PolicyKind : std::uint8_t {
    Command = 0,
    CommandControl = 1,
    CommandSignal = 2,
    ReadPath = 3,
    WatchPath = 4,
    ReadBucket = 5,
    RegistryMutation = 6,
    RegistryActivate = 7,
    ReadRegistry = 8,
    ReadRuntime = 9,
    ReadAudit = 10,
};

/// A file as the allow list tells programs apart: its device and inode.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

/// A program the allow list judges: the name it is started under (the last component of the path it
/// is run by) and the file it is. The file is absent when the program could not be opened, which
/// fails the start (or, behind a wrapper, that wrapper's exec): then the name alone is judged.
struct StartedProgram {
    std::string name;
    std::optional<FileIdentity> file;
};

/// What the program checks found a command runs (`command::command_programs`).
struct CommandFacts {
    /// Further names of its programs, each judged by the closed deny set like argv[0]: the real file of
    /// argv[0], the programs its wrappers run, the interpreters `#!` lines name and what a wrapper on
    /// such a line runs.
    std::vector<std::string> names;
    /// argv[0], and the interpreters the kernel runs for it (with what a wrapper on their `#!` lines
    /// runs), each judged by the allow list. Empty: argv[0] as the daemon finds it.
    std::vector<StartedProgram> started;
    /// Set when the checks cannot tell which program the command runs: the reason it is refused for.
    std::optional<std::string> unplaced;
};

/// One operation put to the router. The data is borrowed from the caller for the call.
struct PolicyRequest {
    PolicyKind kind = PolicyKind::ReadBucket;
    const std::vector<std::string>* argv = nullptr;  ///< `Command`
    const std::filesystem::path* path = nullptr;     ///< the cwd of `Command`, the path of the others
    /// `Command`: what it runs. Absent: argv[0] alone, looked up as the daemon would find it.
    const CommandFacts* programs = nullptr;

    static PolicyRequest command(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                                 const CommandFacts* programs = nullptr) {
        return {PolicyKind::Command, &argv, &cwd, programs};
    }
    static PolicyRequest read_path(const std::filesystem::path& path) {
        return {PolicyKind::ReadPath, nullptr, &path, nullptr};
    }
    static PolicyRequest watch_path(const std::filesystem::path& path) {
        return {PolicyKind::WatchPath, nullptr, &path, nullptr};
    }
    static PolicyRequest of_kind(PolicyKind kind) { return {kind, nullptr, nullptr, nullptr}; }
};

/// Callers refuse only on `Deny`; `AllowWithAudit` proceeds like `Allow`.
enum class Decision : std::uint8_t { Allow = 0, Deny, AllowWithAudit };

struct PolicyVerdict {
    std::string reason;
    Decision decision = Decision::Allow;
    friend bool operator==(const PolicyVerdict&, const PolicyVerdict&) = default;
};

/// Programs refused under every profile, compared whole and byte for byte.
inline constexpr std::array<std::string_view, 7> kClosedDenySet = {
    "su", "sudo", "doas", "kexec", "pkexec", "polkit-agent", "polkit-auth-agent-1"};

/// Path endings refused under every profile.
inline constexpr std::array<std::string_view, 14> kSensitivePathSuffixes = {
    ".ssh/id_rsa", ".ssh/id_ed25519",  ".ssh/id_ecdsa", "/etc/shadow",  "/etc/sudoers",        ".pgpass",
    ".netrc",      ".aws/credentials", ".aws/config",   ".kube/config", ".docker/config.json", ".npmrc",
    ".pypirc",     ".vault-token"};

namespace router {

/// Never fails: missing configuration and unresolvable paths become verdicts. May canonicalise
/// paths (repository confinement) and look programs up along the daemon's PATH (the allow list),
/// blocking for the file-system lookups.
PolicyVerdict decide(const RouterPolicy& policy, const PolicyRequest& request);

/// The path's text (invalid UTF-8 replaced, every '\' read as '/') ends with a sensitive suffix.
bool is_sensitive_path(const std::filesystem::path& path);

/// The developer_local rules, also reached from repo_only.
PolicyVerdict developer_local_decide(const RouterPolicy& policy, const PolicyRequest& request);

}  // namespace router

}  // namespace cw::daemon
