#include "daemon/host/state_build.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "daemon/handlers/audit_handlers.h"
#include "daemon/handlers/bucket_handlers.h"
#include "daemon/handlers/command_handlers.h"
#include "daemon/handlers/file_handlers.h"
#include "daemon/handlers/probe_handlers.h"
#include "daemon/handlers/registry_handlers.h"
#include "daemon/handlers/subscription_handlers.h"
#include "daemon/handlers/watch_handlers.h"
#include "daemon/services/active_rules.h"
#include "daemon/services/command_audit.h"
#include "daemon/services/compiled_rule_cache.h"
#include "log/log.h"
#include "platform/os_error.h"
#include "platform/private_dir.h"
#include "platform/utf8.h"
#include "store/audit_sink.h"

namespace cw::daemon {

namespace {
constexpr std::string_view kRulesTarget = "cinderwickd::rules";
}  // namespace

std::string StateError::display() const {
    switch (kind) {
        case Kind::CreateDataDir:
            return fmt::format("failed to create data dir '{}': {}", platform::to_utf8_lossy(path), message);
        case Kind::Store:
            return "event store error: " + message;
        case Kind::Sifter:
            return "sifter runtime error: " + message;
    }
    return message;
}

void ShutdownSignal::trigger() {
    {
        std::lock_guard lock(mutex_);
        raised_ = true;
    }
    changed_.notify();
}

bool ShutdownSignal::raised() const {
    std::lock_guard lock(mutex_);
    return raised_;
}

boost::asio::awaitable<void> ShutdownSignal::wait() {
    for (;;) {
        // The version is read before the flag, so a trigger between the two still wakes the wait.
        const auto seen = changed_.version();
        if (raised()) co_return;
        co_await changed_.wait_change(seen);
    }
}

namespace {

/// Parents that exist are left as they are (a home or /tmp is not ours to judge); missing ones are
/// created owner-only.
std::expected<void, std::string> create_missing_parents(const std::filesystem::path& dir) {
    if (dir.empty()) return {};
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return {};
    if (errno != ENOENT) return std::unexpected(platform::os_error_text(errno));
    if (dir.parent_path() != dir) {
        if (auto made = create_missing_parents(dir.parent_path()); !made) return made;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(platform::os_error_text(errno));
    return {};
}

std::string refusal_text(const platform::PrivateDirError& error) {
    using Kind = platform::PrivateDirError::Kind;
    switch (error.kind) {
        case Kind::Io:
            return error.os.display();
        case Kind::Symlink:
            return "is a symbolic link";
        case Kind::NotDirectory:
            return platform::os_error_text(ENOTDIR);
        case Kind::WrongOwner:
            return fmt::format("owned by uid {}, not by uid {}", error.owner, error.expected_owner);
        case Kind::UnsafeParent:
            return error.display() +
                   "; a data dir is used only when nobody else can move it or put another in its place";
        case Kind::WrongMode:
            return fmt::format(
                "has mode {:04o}; an existing data dir is used only when nobody else can write to it, and is "
                "never changed",
                error.mode);
    }
    return error.display();
}

}  // namespace

std::expected<platform::UniqueFd, std::string> make_private_directory(const std::string& path) {
    struct stat st {};
    std::expected<platform::UniqueFd, platform::PrivateDirError> verified;
    bool created = false;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return std::unexpected(platform::os_error_text(errno));
        if (auto made = create_missing_parents(std::filesystem::path(path).parent_path()); !made)
            return std::unexpected(made.error());
        verified = platform::ensure_private_dir(path);
        created = verified.has_value();
    } else {
        // An existing directory is used as it is, never narrowed: it may be a /tmp, or a home shared
        // with others. Its files are ours alone (0600, opened without following links), so others may
        // list it; one they can write to is refused, since they could put, rename or remove names in it.
        verified = platform::verify_private_dir(path, ::geteuid(), platform::DirAccess::OthersMayRead);
    }
    if (!verified) return std::unexpected(refusal_text(verified.error()));
    // Nor may anyone else be able to move it, or put another directory in its place, from above.
    if (auto parents = platform::verify_parents(verified->get()); !parents) {
        if (created) (void)::rmdir(path.c_str());  // refused: the empty directory made just now goes
        return std::unexpected(refusal_text(parents.error()));
    }
    return std::move(*verified);
}

std::string DataDir::anchored() const {
    return platform::anchored_path(fd->get());
}

std::expected<DataDir, StateError> prepare_data_dir(const std::string& data_dir) {
    auto made = make_private_directory(data_dir);
    if (!made) return std::unexpected(StateError{StateError::Kind::CreateDataDir, data_dir, made.error()});
    return DataDir{std::make_shared<const platform::UniqueFd>(std::move(*made)), data_dir};
}

std::expected<BuiltDaemon, StateError> build_daemon(DaemonConfig config, std::optional<DataDir> prepared) {
    if (!prepared) {
        auto checked = prepare_data_dir(config.daemon.data_dir);
        if (!checked) return std::unexpected(checked.error());
        prepared = std::move(*checked);
    }
    const std::string& data_dir = config.daemon.data_dir;
    auto store_error = [](const store::StoreError& error) {
        return std::unexpected(StateError{StateError::Kind::Store, {}, error.display()});
    };
    auto store = store::StoreClient::spawn(std::filesystem::path(prepared->anchored()) / "cinderwick.db");
    if (!store) return store_error(store.error());
    auto audit = std::make_shared<store::PersistentAudit>(*store);
    if (auto ensured = store->ensure_audit(); !ensured) return store_error(ensured.error());
    if (auto ensured = store->ensure_registry(); !ensured) return store_error(ensured.error());

    std::optional<std::filesystem::path> repo_root;
    if (config.policy.repo_root) repo_root = *config.policy.repo_root;
    std::optional<std::vector<std::string>> allow_roots;
    if (config.policy.commands) allow_roots = config.policy.commands->allow_roots;
    RouterPolicy policy =
        RouterPolicy::from_config(config.policy.profile, std::move(repo_root), std::move(allow_roots));

    auto listed = store->list_active_rule_defs_scoped();
    if (!listed) return store_error(listed.error());
    const auto leave_out = [&](const std::string& rule_id, const std::string& reason) {
        log::warn(kRulesTarget, "{}", reason);
        store::NewAuditRecord row;
        row.action = "rule_left_out";
        row.subject = command::fit_subject(rule_id);
        row.decision = "error";
        row.profile = std::string(profile_variant_name(policy.profile));
        row.reason = reason;
        row.actor = "bootstrap";
        (void)audit->record(row);
    };
    // A stored row this daemon cannot read (another release's definition, a hand edit) is left out as
    // a rule that does not compile is, and the daemon serves with the others.
    for (const store::UnreadableActivation& row : listed->unreadable) {
        leave_out(row.rule_id,
                  fmt::format("rule '{}' v{} cannot be read and is left out of every rule set: {}",
                              row.rule_id, row.version, row.reason));
    }
    std::vector<store::ActiveRuleDef>& active = listed->defs;
    rules::drop_uncompilable(active, [&](const core::RuleDefinition& rule,
                                         const sifters::SifterError& error) {
        leave_out(rule.id, fmt::format("rule '{}' v{} does not compile and is left out of every rule set: {}",
                                       rule.id, rule.version, error.display()));
    });
    // Each rule compiles alone; together they may still not fit one set.
    rules::drop_unfitting(active, [&](const core::RuleDefinition& rule, const sifters::SifterError& error) {
        leave_out(rule.id,
                  fmt::format("rule '{}' v{} does not fit the active rule set and is left out of it: {}",
                              rule.id, rule.version, rules::set_failure_text(error)));
    });

    BuiltDaemon built;
    built.state = std::make_shared<DaemonState>(std::move(policy), *store, audit, std::move(listed->defs));
    built.shutdown = std::make_shared<ShutdownSignal>();

    auto server = std::make_shared<ServerState>();
    server->data_dir = data_dir;
    server->policy_profile_name = std::string(profile_variant_name(config.policy.profile));
    server->file_window_bytes = config.limits.file_window_bytes;
    server->bucket_read_limit = config.limits.bucket_read_limit;
    server->audit = audit;
    server->audit_count = store_audit_count(*store);
    server->trigger_shutdown = [signal = std::weak_ptr(built.shutdown)] {
        if (auto live = signal.lock()) live->trigger();
    };
    register_audit_handlers(server->methods, built.state);
    register_bucket_handlers(server->methods, built.state);
    register_command_handlers(server->methods, built.state);
    register_file_handlers(server->methods, built.state);
    register_probe_handlers(server->methods, built.state);
    register_registry_handlers(server->methods, built.state);
    register_subscription_handlers(server->methods, built.state);
    register_watch_handlers(server->methods, built.state);
    // The idle clock starts here, not at the bind: the first health reply counts the self-check too.
    server->activity.touch();
    built.server = std::move(server);
    built.config = std::move(config);
    built.data_dir = std::move(*prepared);
    return built;
}

}  // namespace cw::daemon
