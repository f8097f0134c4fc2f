#pragma once

// The text the inspection commands write to standard output, byte for byte, from the daemon's reply
// records. Rows come in the order the daemon sent them; truncation flags and cursors are not shown.

#include <string>
#include <vector>

#include "core/activation_scope.h"
#include "core/rule.h"
#include "ipc/response.h"

namespace cw::cli {

/// "global", or "bucket:", "job:" or "probe:" and the id.
std::string scope_text(const core::ActivationScope& scope);

std::string render_rules_list(const cw::ipc::RegistryListActiveResponse& reply);
std::string render_rule(const core::RuleDefinition& rule);
std::string render_bucket_table(const std::vector<cw::ipc::RuntimeBucketSummary>& buckets);
std::string render_bucket_summary(const cw::ipc::BucketSummaryResponse& reply);

std::string render_probe_table(const std::vector<cw::ipc::ProbeListEntry>& probes);
std::string render_jobs(const cw::ipc::RuntimeStateResponse& reply);
std::string render_policy(const cw::ipc::PolicyStatusResponse& reply);
std::string render_audit(const cw::ipc::AuditSinceResponse& reply);

}  // namespace cw::cli
