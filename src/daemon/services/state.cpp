/*
 * Builds the daemon's shared members in declaration order, each later one from earlier ones. The
 * router is built from the tables and the empty rule slot, and the rule cache from the stored
 * activation rows. The two runtimes are built from the handles gathered by runtime_members(). When
 * a store is present, the constructor also installs a callback through which the store client
 * reports audit rows it dropped.
 */
#include "daemon/services/state.h"

#include "core/bucket.h"
#include "core/context.h"
#include "core/job.h"
#include "daemon/services/active_rules.h"
#include "daemon/services/blocking_work.h"
#include "daemon/services/bucket_router.h"
#include "daemon/services/command_runtime.h"
#include "daemon/services/compiled_rule_cache.h"
#include "daemon/services/probe_threads.h"
#include "daemon/services/source_index.h"
#include "daemon/services/uuid_v4.h"
#include "daemon/services/watch_runtime.h"
#include "log/log.h"
#include "sifters/rule_set.h"
#include "store/audit_sink.h"

namespace cw::daemon {

namespace {

// Log target for the store's warnings.
constexpr std::string_view kStoreTarget = "cinderwickd::store";

}  // namespace

// runtime_members() reads router, contexts, jobs, audit, policy, active_rules, sources,
// compiled_sets and probe_threads. All of them are declared before commands and watches, so they
// are already built when the two runtimes take them.
DaemonState::DaemonState(RouterPolicy policy_in, std::optional<store::StoreClient> store_in,
                         std::shared_ptr<store::AuditSink> audit_in,
                         std::vector<store::ActiveRuleDef> active_rows)
    : policy(std::move(policy_in)),
      store(std::move(store_in)),
      audit(std::move(audit_in)),
      buckets(std::make_shared<core::BucketManager>()),
      contexts(std::make_shared<core::ContextRings>()),
      jobs(std::make_shared<core::JobTable>()),
      compiled_rules(
          std::make_shared<sifters::SifterSlot>(std::make_shared<const sifters::CompiledRuleSet>())),
      router(std::make_shared<Router>(buckets, contexts, jobs, compiled_rules, audit)),
      active_rules(ActiveRuleCache::load(std::move(active_rows))),
      blocking(std::make_shared<BlockingWork>()),
      boot_id(new_uuid_v4()),
      sources(std::make_shared<BucketSources>()),
      compiled_sets(std::make_shared<CompiledRuleCache>()),
      probe_threads(std::make_shared<ProbeThreads>(kProbeThreadCount)),
      commands(std::make_shared<CommandRuntime>(runtime_members())),
      watches(std::make_shared<WatchRuntime>(runtime_members())) {
    // An audit row the store cannot write never fails what it records; it is counted, and the count told
    // in the log, a line a minute at most.
    if (store) {
        // The callback only logs. The number of rows and the last failure both come from the store
        // client.
        store->report_dropped_audit_rows([](std::uint64_t rows, const store::StoreError& last_failure) {
            log::warn(kStoreTarget,
                      "audit rows dropped, the store could not write them: {}; the last failure: {}", rows,
                      last_failure.display());
        });
    }
}

// Defaulted here, beside the includes that complete every member's type, since the header only
// declares them.
DaemonState::~DaemonState() = default;

RuntimeMembers DaemonState::runtime_members() const {
    // Each shared handle is copied into the members, so both runtimes and the router work on the
    // same tables as this state.
    return {router, contexts, jobs, audit, policy, active_rules, sources, compiled_sets, probe_threads};
}

std::array<ProbeRuntime*, 2> DaemonState::probe_runtimes() const {
    // Plain pointers owned by the state's shared members, valid only while the state lives.
    return {commands.get(), watches.get()};
}

}  // namespace cw::daemon
