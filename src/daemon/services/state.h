#pragma once

// The one shared state of a running daemon, as the request handlers and runtimes see it. Every member
// is its own shared handle with its own lock, so the router and the runtimes built from the same
// members see the same tables; the state offers no lock spanning several members.
//
// The members' types are only declared here: a source includes the header of each member it uses
// (the runtimes, the router, the store, the tables), so a handler does not compile every runtime.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "core/ids.h"
#include "daemon/services/policy_router.h"
#include "store/store_actor.h"

namespace cw::core {
class BucketManager;
class ContextRings;
class JobTable;
}  // namespace cw::core

namespace cw::sifters {
class SifterSlot;
}  // namespace cw::sifters

namespace cw::store {
class AuditSink;
}  // namespace cw::store

namespace cw::daemon {

class ActiveRuleCache;
class BlockingWork;
class ProbeThreads;
class BucketSources;
class CommandRuntime;
class CompiledRuleCache;
class ProbeRuntime;
class Router;
class WatchRuntime;
struct RuntimeMembers;

struct DaemonState {
    /// The tables and the router over them; the rule cache from `active_rows` (the store's open
    /// activations, oldest first). `store` is absent only in tests that need no registry.
    DaemonState(RouterPolicy policy, std::optional<store::StoreClient> store,
                std::shared_ptr<store::AuditSink> audit, std::vector<store::ActiveRuleDef> active_rows = {});
    DaemonState(const DaemonState&) = delete;
    DaemonState& operator=(const DaemonState&) = delete;
    ~DaemonState();

    // The members are built in declaration order and end in the reverse order.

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
    const std::shared_ptr<BucketSources> sources;
    /// Compiled rule sets shared by the probes whose rule lists are equal.
    const std::shared_ptr<CompiledRuleCache> compiled_sets;
    /// The threads command and watch probes run on, apart from `blocking`, whose store round trips could
    /// leave a probe without a thread; declared before the runtimes, which must end first.
    const std::shared_ptr<ProbeThreads> probe_threads;
    const std::shared_ptr<CommandRuntime> commands;
    const std::shared_ptr<WatchRuntime> watches;
    /// The runtimes that hold probes, in the order every list of probes follows: commands, then watches.
    std::array<ProbeRuntime*, 2> probe_runtimes() const;

    static constexpr std::size_t kProbeThreadCount = 4;
    /// What the runtimes are built from: these members and a copy of the policy.
    RuntimeMembers runtime_members() const;
};

}  // namespace cw::daemon
