#pragma once

// The command runtime: runs the programs the agent asks for under the policy, with their output
// matched line by line into a bucket of their own, and records how they ended.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/activation_scope.h"
#include "core/bucket.h"
#include "core/context.h"
#include "core/ids.h"
#include "core/job.h"
#include "core/rule.h"
#include "daemon/services/active_rules.h"
#include "daemon/services/bucket_router.h"
#include "daemon/services/command_runtime_error.h"
#include "daemon/services/compiled_rule_cache.h"
#include "daemon/services/live_jobs.h"
#include "daemon/services/policy_router.h"
#include "daemon/services/probe_runtime.h"
#include "daemon/services/probe_threads.h"
#include "daemon/services/sifter_rebind.h"
#include "daemon/services/source_index.h"
#include "ipc/response_command.h"
#include "store/audit_sink.h"

namespace cw::daemon {

/// One start, as the handler built it (counts capped, the grace period clamped).
struct CommandStartRequest {
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<core::RuleDefinition> rules;
    std::optional<std::filesystem::path> cwd;
    std::optional<std::string> tag;
    std::optional<std::chrono::milliseconds> grace;
    std::optional<core::BucketConfig> bucket_config;
};

/// The shared members a runtime is built from.
struct RuntimeMembers {
    std::shared_ptr<Router> router;
    std::shared_ptr<core::ContextRings> contexts;
    std::shared_ptr<core::JobTable> jobs;
    std::shared_ptr<store::AuditSink> audit;
    RouterPolicy policy;
    std::shared_ptr<ActiveRuleCache> active_rules;
    std::shared_ptr<BucketSources> sources;
    std::shared_ptr<CompiledRuleCache> compiled;
    /// Where the probes run, apart from the handlers' blocking work.
    std::shared_ptr<ProbeThreads> threads;
};

/// Defaults of a command's bucket when the request names none (not the configuration's retention).
inline constexpr core::BucketConfig kCommandBucketDefaults{10'000, 86'400};
inline constexpr std::chrono::milliseconds kDefaultGrace{10'000};

/// One per daemon. Every job it started stays in its live-job map for the daemon's life. At shutdown the
/// daemon ends the jobs still running with `terminate_running` and `kill_running`; destroying the runtime
/// kills any left as a last resort. Exit watchers record nothing once either has begun. Start and
/// rebind spawn processes and compile rule sets, so they run off the I/O threads; a start returns only
/// once its own audit row is stored, while the other rows are handed to the store without waiting.
/// Thread-safe.
class CommandRuntime final : public ProbeRuntime {
  public:
    explicit CommandRuntime(RuntimeMembers members);
    CommandRuntime(const CommandRuntime&) = delete;
    CommandRuntime& operator=(const CommandRuntime&) = delete;
    ~CommandRuntime() override;

    /// Checks, the policy, the bucket, the rule set, the probe, the job record, the audit row and the
    /// exit watcher, in this order. The start's row ("command_start", or "command_rejected") is stored
    /// (or refused by the store) before this returns; it blocks the calling thread until then.
    std::expected<cw::ipc::CommandStartResponse, CommandRuntimeError> start(CommandStartRequest request);

    /// Recompiles the rule set of every job in `scope`, running or ended; one audit row per job.
    RebindReport sifter_rebind(const core::ActivationScope& scope) override;

    std::expected<cw::ipc::CommandStatusResponse, CommandRuntimeError> job_snapshot(
        const core::JobId& job_id) const;
    /// Every job started, running or ended.
    std::vector<LiveJobIds> live_ids() const override;
    /// Each job of `live_ids` as a command probe, with its job's counters and state.
    std::vector<cw::ipc::ProbeListEntry> probe_entries() const override;

    /// Hands one row with actor "command_runtime" and the runtime's profile to the store without waiting;
    /// a refused row is dropped.
    void audit(std::string action, std::string subject, std::string decision,
               std::optional<std::string> reason, std::optional<std::string> metadata) const;

    /// "developer_local", "repo_only", "read_only_observer" or "admin_debug".
    const std::string& profile_name() const noexcept { return profile_name_; }
    /// Exit watchers still waiting for their probe: the jobs whose child is not reaped yet.
    std::size_t watching() const;
    /// `watching` is not 0: a long build nobody polls is still work.
    bool busy() const override { return watching() > 0; }

    /// The first step of ending the jobs still running at shutdown: from here on no exit watcher
    /// records, and each job's process group gets SIGTERM. Returns how many jobs were signalled.
    std::size_t terminate_running();
    /// The last step: SIGKILL to the process group of every job still running, whose probe then reaps
    /// it and leaves `watching`. Returns how many jobs were signalled.
    std::size_t kill_running();

  private:
    struct Watchers;

    /// `audit`, waiting until the store has answered for the row.
    void audit_stored(std::string action, std::string subject, std::string decision,
                      std::optional<std::string> reason, std::optional<std::string> metadata) const;

    RuntimeMembers members_;
    std::string profile_name_;
    std::shared_ptr<LiveJobs> live_;
    std::shared_ptr<Watchers> watchers_;
};

}  // namespace cw::daemon
