/*
 * Decides whether a request may proceed under one of four profiles. `decide` first refuses reads
 * and watches of sensitive suffixes and settles them per profile. It then refuses commands that
 * name a closed-set program or have an unplaced program, and applies each profile's limits.
 * DeveloperLocal and RepoOnly requests fall through to `developer_local_decide`, which audits
 * registry activation and applies the allow list by name and by file identity. RepoOnly
 * confinement compares the canonical path, or its nearest existing ancestor, component by
 * component with the repo root.
 */
#include "daemon/services/policy_router.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "daemon/services/path_text.h"
#include "platform/process.h"
#include "platform/utf8.h"

namespace cw::daemon {

namespace {

// Indexed by PolicyProfile's underlying value, so the order must match the enum's;
// `profile_from_config_word` returns the index as the profile.
constexpr std::array<std::string_view, 4> kVariantNames = {"DeveloperLocal", "RepoOnly", "ReadOnlyObserver",
                                                           "AdminDebug"};
constexpr std::array<std::string_view, 4> kConfigWords = {"developer_local", "repo_only",
                                                          "read_only_observer", "admin_debug"};

// PolicyVerdict is built with the reason first and the decision second.
PolicyVerdict verdict(Decision decision, std::string reason) {
    return {std::move(reason), decision};
}

// A request with no path is judged as the empty path. Under RepoOnly, for example, the empty path
// has no components, so it lies inside no root and is denied.
const std::filesystem::path& path_of(const PolicyRequest& request) {
    static const std::filesystem::path empty;
    return request.path ? *request.path : empty;
}

// Joins the first `count` components with no doubled slash after the root: ("/", "a", "b") with
// count 3 gives "/a/b", and ("a", "b") gives "a/b".
std::string join_components(const std::vector<std::string_view>& components, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (!out.empty() && out.back() != '/') out.push_back('/');
        out.append(components[i]);
    }
    return out;
}

/// The path judged by the confinement: canonical when it exists, else its nearest canonicalisable
/// ancestor with the missing names appended again. None when the missing part climbs with "..",
/// which the appended names could not honour.
std::optional<std::string> normalise_for_confinement(const std::filesystem::path& path) {
    if (auto canonical = canonicalize(path)) return canonical->native();
    const std::string& text = path.native();
    const auto components = path_components(text);
    // Tries shorter prefixes in turn, from size−1 components down to 1. For "/repo/new/f.txt" with
    // "new" missing, "/repo/new" fails and "/repo" resolves, so "new" and "f.txt" are appended to
    // its canonical form.
    for (std::size_t kept = components.size(); kept-- > 1;) {
        auto parent = canonicalize(join_components(components, kept));
        if (!parent) continue;
        std::string normalised = parent->native();
        for (std::size_t i = kept; i < components.size(); ++i) {
            if (components[i] == "..") return std::nullopt;
            if (normalised.empty() || normalised.back() != '/') normalised.push_back('/');
            normalised.append(components[i]);
        }
        return normalised;
    }
    // No prefix resolved, as happens for a one-component relative path, so the text is judged as
    // given.
    return text;
}

std::optional<PolicyVerdict> confine(const RouterPolicy& policy, const std::filesystem::path& path) {
    // Without a repo root, every path is denied, including the empty one.
    if (!policy.repo_root) {
        return verdict(Decision::Deny,
                       fmt::format("repo_only has no configured $REPO_ROOT; '{}' cannot be confirmed inside "
                                   "the repo (fail-safe deny)",
                                   platform::path_to_utf8_lossy(path)));
    }
    const auto normalised = normalise_for_confinement(path);
    // A missing part that climbs with ".." gives no normalised path and is denied; only a path at
    // or below the root passes.
    if (normalised && path_starts_with(*normalised, policy.repo_root->native())) return std::nullopt;
    return verdict(Decision::Deny, fmt::format("repo_only confines to $REPO_ROOT '{}'; '{}' is outside it",
                                               platform::path_to_utf8_lossy(*policy.repo_root),
                                               platform::path_to_utf8_lossy(path)));
}

/// The file `name` finds along the daemon's own PATH (a relative result below `cwd`), links followed.
std::optional<FileIdentity> file_found(const std::string& name,
                                       const std::optional<std::filesystem::path>& cwd) {
    auto found = platform::resolve_program(name, platform::child_search_path({}), cwd);
    if (!found) return std::nullopt;
    std::filesystem::path file(*found);
    // A relative result is anchored at `cwd`. Both `stat` and the identity follow links, so two
    // names of one file compare equal by device and inode.
    if (file.is_relative() && cwd) file = *cwd / file;
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

/// The refusal of the allow list for the first program it does not allow, if any: one whose name is no
/// entry, or which is not the file its entry finds.
std::optional<PolicyVerdict> allow_list_refusal(const std::vector<std::string>& allowed,
                                                const std::vector<StartedProgram>& started,
                                                std::string_view profile) {
    // The first program that fails either test ends the scan; names must equal an allow-list entry
    // exactly.
    for (const auto& program : started) {
        if (std::find(allowed.begin(), allowed.end(), program.name) == allowed.end()) {
            return verdict(Decision::Deny,
                           fmt::format("command '{}' is not in the {} allow-list (no_allow_rule)",
                                       program.name, profile));
        }
        // A program that could not be opened does not start: its name is all there is to judge.
        if (!program.file) continue;
        // The entry is looked up along PATH with no working directory. A started file with a
        // different device or inode than that lookup, even under an allowed name, is refused.
        const auto entry = file_found(program.name, std::nullopt);
        if (!entry || *entry != *program.file) {
            return verdict(Decision::Deny,
                           fmt::format("command '{}' is another file than the '{}' of the {} allow-list "
                                       "(no_allow_rule)",
                                       program.name, program.name, profile));
        }
    }
    return std::nullopt;
}

bool in_closed_deny_set(std::string_view program) {
    // An exact, case-sensitive match against the closed set.
    return std::find(kClosedDenySet.begin(), kClosedDenySet.end(), program) != kClosedDenySet.end();
}

bool is_one_of(PolicyKind kind, std::initializer_list<PolicyKind> kinds) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

}  // namespace

std::string_view profile_variant_name(PolicyProfile profile) noexcept {
    // The modulo keeps any value inside the array; a value of 5, for example, reads index 1.
    return kVariantNames[static_cast<std::size_t>(profile) % kVariantNames.size()];
}

std::string_view profile_config_word(PolicyProfile profile) noexcept {
    return kConfigWords[static_cast<std::size_t>(profile) % kConfigWords.size()];
}

// The inverse of `profile_config_word`: exact and case-sensitive; an unknown word gives none.
std::optional<PolicyProfile> profile_from_config_word(std::string_view word) noexcept {
    for (std::size_t i = 0; i < kConfigWords.size(); ++i) {
        if (kConfigWords[i] == word) return static_cast<PolicyProfile>(i);
    }
    return std::nullopt;
}

RouterPolicy RouterPolicy::from_config(PolicyProfile profile, std::optional<std::filesystem::path> repo_root,
                                       std::optional<std::vector<std::string>> allow_roots) {
    RouterPolicy policy;
    policy.profile = profile;
    if (repo_root) {
        auto canonical = canonicalize(*repo_root);
        // A root that cannot be resolved is kept as given rather than dropped.
        policy.repo_root = canonical ? std::move(*canonical) : std::move(*repo_root);
    }
    // An empty list is treated like no list, so no allow-list limit applies.
    if (allow_roots && !allow_roots->empty()) policy.command_allow_list = std::move(allow_roots);
    return policy;
}

namespace router {

bool is_sensitive_path(const std::filesystem::path& path) {
    std::string text = platform::path_to_utf8_lossy(path);
    // Backslashes are turned into '/' before the suffix test, so either separator matches the same
    // suffix.
    std::replace(text.begin(), text.end(), '\\', '/');
    return std::any_of(kSensitivePathSuffixes.begin(), kSensitivePathSuffixes.end(),
                       [&](std::string_view suffix) { return std::string_view(text).ends_with(suffix); });
}

PolicyVerdict developer_local_decide(const RouterPolicy& policy, const PolicyRequest& request) {
    const std::string_view profile = profile_variant_name(policy.profile);
    // Registry activation is allowed with audit before any allow-list check.
    if (request.kind == PolicyKind::RegistryActivate) {
        return verdict(Decision::AllowWithAudit, "registry activate requires audit emission");
    }
    // The allow list applies only to commands, and only when one is configured.
    if (request.kind == PolicyKind::Command && policy.command_allow_list) {
        std::vector<StartedProgram> started;
        if (request.programs) started = request.programs->started;
        // With no programs from the request's checks, argv[0] is judged instead, found from the
        // request's path as working directory. An empty argv gives an empty name with no file,
        // which matches no ordinary entry.
        if (started.empty()) {
            // argv[0] as the daemon finds it, below the command's working directory.
            const std::string program = request.argv ? program_name(*request.argv) : std::string();
            std::optional<FileIdentity> file;
            if (request.argv && !request.argv->empty() && !request.argv->front().empty())
                file = file_found(request.argv->front(), path_of(request));
            started.push_back({program, file});
        }
        if (auto refused = allow_list_refusal(*policy.command_allow_list, started, profile))
            return std::move(*refused);
    }
    // Everything not refused above is allowed, reads and watches included.
    return verdict(Decision::Allow, fmt::format("{} allows the action", profile));
}

PolicyVerdict decide(const RouterPolicy& policy, const PolicyRequest& request) {
    const PolicyKind kind = request.kind;
    if (kind == PolicyKind::ReadPath || kind == PolicyKind::WatchPath) {
        const auto& path = path_of(request);
        // The suffix refusal comes before any profile, AdminDebug included.
        if (is_sensitive_path(path)) {
            return verdict(Decision::Deny,
                           fmt::format("path '{}' matches a default-deny sensitive suffix (SECURITY.md §5)",
                                       platform::path_to_utf8_lossy(path)));
        }
        // Every profile returns here for reads and watches, so they never reach the command checks
        // below.
        switch (policy.profile) {
            case PolicyProfile::DeveloperLocal:
                return developer_local_decide(policy, request);
            case PolicyProfile::RepoOnly:
                if (auto denied = confine(policy, path)) return std::move(*denied);
                // For a read or watch, `developer_local_decide` allows after confinement, because
                // its allow list applies only to commands.
                return developer_local_decide(policy, request);
            case PolicyProfile::ReadOnlyObserver:
                return verdict(Decision::Allow, "read-only operation allowed");
            case PolicyProfile::AdminDebug:
                return verdict(Decision::Allow, "admin_debug allowed");
        }
    }
    // The closed set is checked under every profile. It covers argv[0]'s program name and every
    // name the checks reported.
    if (kind == PolicyKind::Command && request.argv && !request.argv->empty()) {
        std::vector<std::string> programs{program_name(*request.argv)};
        if (request.programs) {
            const auto& names = request.programs->names;
            programs.insert(programs.end(), names.begin(), names.end());
        }
        for (const auto& program : programs) {
            if (in_closed_deny_set(program)) {
                return verdict(
                    Decision::Deny,
                    fmt::format("command '{}' is in the closed deny set (sudo/doas/su/pkexec/kexec)",
                                program));
            }
        }
        // What the checks cannot place might be any program, one of the closed set included.
        if (request.programs && request.programs->unplaced)
            return verdict(Decision::Deny, *request.programs->unplaced);
    }
    switch (policy.profile) {
        case PolicyProfile::DeveloperLocal:
            break;
        case PolicyProfile::RepoOnly:
            // Only commands are confined, by the request's path; registry and control requests
            // pass to `developer_local_decide`.
            if (kind == PolicyKind::Command) {
                if (auto denied = confine(policy, path_of(request))) return std::move(*denied);
            }
            break;
        case PolicyProfile::ReadOnlyObserver:
            // Every command and registry change is refused; every other kind is allowed.
            if (is_one_of(kind, {PolicyKind::Command, PolicyKind::CommandControl, PolicyKind::CommandSignal,
                                 PolicyKind::RegistryMutation, PolicyKind::RegistryActivate})) {
                return verdict(Decision::Deny,
                               "read_only_observer denies command_* and registry_* mutations");
            }
            return verdict(Decision::Allow, "read-only operation allowed");
        case PolicyProfile::AdminDebug:
            // Only registry changes are refused; commands, control and signals are allowed.
            if (is_one_of(kind, {PolicyKind::RegistryMutation, PolicyKind::RegistryActivate})) {
                return verdict(Decision::Deny, "admin_debug is inspect-only; registry mutations denied");
            }
            return verdict(Decision::Allow, "admin_debug allowed");
    }
    // Reached only by DeveloperLocal and by RepoOnly requests that confinement did not refuse.
    return developer_local_decide(policy, request);
}

}  // namespace router

}  // namespace cw::daemon
