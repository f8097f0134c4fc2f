#pragma once

// The one shared state of a running daemon, as the request handlers and runtimes see it. Every member
// is its own shared handle with its own lock, so the router and the runtimes built from the same
// members see the same tables; the state offers no lock spanning several members.

#include <array>
#include <memory>
#include <optional>

#include "core/bucket.h"
#include "core/context.h"
#include "core/ids.h"
#include "core/job.h"
#include "daemon/services/active_rules.h"
#include "daemon/services/blocking_work.h"
#include "daemon/services/bucket_router.h"
#include "daemon/services/command_runtime.h"
#include "daemon/services/compiled_rule_cache.h"
#include "daemon/services/policy_router.h"
#include "daemon/services/probe_runtime.h"
#include "daemon/services/source_index.h"
#include "daemon/services/watch_runtime.h"
#include "sifters/rule_set.h"
#include "store/audit_sink.h"
#include "store/store_actor.h"

namespace cw::daemon {

struct DaemonState {
    /// The tables and the router over them; the rule cache from `active_rows` (the store's open
    /// activations, oldest first). `store` is absent only in tests that need no registry.
    DaemonState(RouterPolicy policy, std::optional<store::StoreClient> store,
                std::shared_ptr<store::AuditSink> audit, std::vector<store::ActiveRuleDef> active_rows = {});
    DaemonState(const DaemonState&) = delete;
    DaemonState& operator=(const DaemonState&) = delete;

    /// Never changed after the build.
    const RouterPolicy policy;
    const std::optional<store::StoreClient> store;
    const std::shared_ptr<store::AuditSink> audit;
    const std::shared_ptr<core::BucketManager> buckets;
    const std::shared_ptr<core::ContextRings> contexts;
    const std::shared_ptr<core::JobTable> jobs;
    /// The rule set the router carries, compiled from an empty list at the build.
    const std::shared_ptr<sifters::SifterSlot> compiled_rules;
    const std::shared_ptr<Router> router;
    const std::shared_ptr<ActiveRuleCache> active_rules;
    /// Where handlers run store round trips and file reads, off the I/O threads.
    const std::shared_ptr<BlockingWork> blocking;
    /// A random version-4 UUID naming this daemon process's life.
    const core::UuidBytes boot_id;

    /// Where each command and watch bucket came from.
    const std::shared_ptr<BucketSources> sources = std::make_shared<BucketSources>();
    /// Compiled rule sets shared by the probes whose rule lists are equal.
    const std::shared_ptr<CompiledRuleCache> compiled_sets = std::make_shared<CompiledRuleCache>();
    /// The threads command and watch probes run on, apart from `blocking`, whose store round trips could
    /// leave a probe without a thread; declared before the runtimes, which must end first.
    const std::shared_ptr<BlockingWork> probe_threads = std::make_shared<BlockingWork>(kProbeThreadCount);
    const std::shared_ptr<CommandRuntime> commands = std::make_shared<CommandRuntime>(runtime_members());
    const std::shared_ptr<WatchRuntime> watches = std::make_shared<WatchRuntime>(runtime_members());
    /// The runtimes that hold probes, in the order every list of probes follows: commands, then watches.
    std::array<ProbeRuntime*, 2> probe_runtimes() const;

    static constexpr std::size_t kProbeThreadCount = 4;
    /// What the runtimes are built from: these members and a copy of the policy.
    RuntimeMembers runtime_members() const {
        return {router, contexts, jobs, audit, policy, active_rules, sources, compiled_sets, probe_threads};
    }
};

}  // namespace cw::daemon
