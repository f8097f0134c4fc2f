#pragma once

// The read-only daemon-backed commands: one request each, through the request path on a
// single-threaded runtime, the reply's variant checked, the printer's text on standard output.

#include <string>

namespace cw::cli {

int cmd_rules_list();
int cmd_rules_show(std::string rule_id);
int cmd_buckets_list();
int cmd_buckets_show(std::string bucket_id);
int cmd_jobs();
int cmd_probes();
int cmd_policy();
int cmd_audit(std::uint64_t limit);

}  // namespace cw::cli
