#pragma once

// The daemon's settings: one record with the sections `daemon`, `policy`, `retention`, `audit` and
// `limits`, read from a TOML file only when one is named, else built in. Reading maps the document
// onto the record with our own rules and texts (keys visited in byte order, unknown keys skipped,
// required keys tested last); validation checks and silently clamps.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/services/policy_router.h"
#include "platform/os_error.h"

namespace cw::daemon {

/// Carried and printed only: `start` takes its mode from the command line.
enum class RuntimeMode : std::uint8_t { SelfCheck = 0, ForegroundIdle, IpcServer };

/// "self_check", "foreground_idle", "ipc_server".
std::string_view runtime_mode_word(RuntimeMode mode) noexcept;

struct DaemonSection {
    std::string data_dir;  ///< path bytes as given
    std::optional<std::string> socket_path;
    RuntimeMode runtime_mode = RuntimeMode::SelfCheck;
    std::uint64_t idle_ttl_secs = 1800;

    friend bool operator==(const DaemonSection&, const DaemonSection&) = default;
};

/// `[policy.commands]`: `allow_roots` is the router's command allow-list (program names).
struct PolicyCommandsSection {
    std::vector<std::string> allow_roots;

    friend bool operator==(const PolicyCommandsSection&, const PolicyCommandsSection&) = default;
};

/// `[policy.paths]`: stored and printed only.
struct PolicyPathsSection {
    std::vector<std::string> read_allow;
    std::vector<std::string> write_allow;
    std::vector<std::string> watch_allow;
    std::vector<std::string> deny_extra;

    friend bool operator==(const PolicyPathsSection&, const PolicyPathsSection&) = default;
};

/// `[policy.probes]`: stored and printed only.
struct PolicyProbesSection {
    std::vector<std::string> allow_kinds;
    std::vector<std::string> deny_kinds;

    friend bool operator==(const PolicyProbesSection&, const PolicyProbesSection&) = default;
};

struct PolicySection {
    PolicyProfile profile = PolicyProfile::DeveloperLocal;
    std::string profile_version = "1";
    std::optional<std::string> repo_root;
    /// Absent (not in the file) is kept apart from present with empty lists: it decides what
    /// `print-config` writes.
    std::optional<PolicyCommandsSection> commands;
    std::optional<PolicyPathsSection> paths;
    std::optional<PolicyProbesSection> probes;

    friend bool operator==(const PolicySection&, const PolicySection&) = default;
};

struct RetentionSection {
    std::uint64_t max_events = 100000;
    std::uint64_t ttl_seconds = 86400;

    friend bool operator==(const RetentionSection&, const RetentionSection&) = default;
};

struct AuditSection {
    std::uint32_t retention_days = 30;

    friend bool operator==(const AuditSection&, const AuditSection&) = default;
};

struct LimitsSection {
    static constexpr std::uint64_t kMaxFileWindowBytes = 65536;
    static constexpr std::uint64_t kMaxBucketReadLimit = 10000;

    std::uint64_t file_window_bytes = 65536;
    std::uint64_t bucket_read_limit = 200;

    friend bool operator==(const LimitsSection&, const LimitsSection&) = default;
};

/// The first failure met while settling a configuration from a file.
struct ConfigLoadError {
    enum class Kind {
        Read,        ///< "config IO error at '{path}': {os}"
        Toml,        ///< "config TOML parse error: {message}"
        Validation,  ///< "config validation error: {message}"
    };
    Kind kind = Kind::Read;
    std::string path;     ///< Read: the path as written on the command line
    std::string message;  ///< Read: the system's text; otherwise the reader's or the check's message

    std::string display() const;
};

struct DaemonConfig {
    DaemonSection daemon;
    PolicySection policy;
    RetentionSection retention;
    AuditSection audit;
    LimitsSection limits;

    /// The built-in record around `data_dir`; never validated.
    static DaemonConfig defaults(std::string data_dir);

    /// Maps a TOML document onto the record. Failures are the TOML kind.
    static std::expected<DaemonConfig, ConfigLoadError> deserialize(std::string_view text);

    /// The checks in their fixed order; the first failure is returned and nothing is clamped. Then
    /// `limits.file_window_bytes` and `limits.bucket_read_limit` are clamped to their maxima.
    std::expected<void, ConfigLoadError> validate();

    /// The record as a TOML document that reads back to the same record; never fails (a value that
    /// cannot be written gives a one-line "# serialization error: {}" comment instead).
    std::string to_toml() const;

    friend bool operator==(const DaemonConfig&, const DaemonConfig&) = default;
};

/// Reads the file at `path` (unchanged; a relative path is taken from the current directory) whole,
/// as UTF-8, deserializes and validates it.
std::expected<DaemonConfig, ConfigLoadError> load_config_file(const std::string& path);

}  // namespace cw::daemon
