#include "daemon/services/state.h"

#include "daemon/services/uuid_v4.h"

namespace cw::daemon {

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
      boot_id(new_uuid_v4()) {}

std::array<ProbeRuntime*, 2> DaemonState::probe_runtimes() const {
    return {commands.get(), watches.get()};
}

}  // namespace cw::daemon
