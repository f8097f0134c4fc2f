/*
 * Renders daemon replies as plain text and prints nothing itself; each command passes the returned
 * string to print_result. Tables are built from the column arrays through table_header and
 * table_line, with one line per reply entry in reply order. Detail views are caption lines padded
 * to a caption width. render_jobs combines the job counters with the full probe table and the full
 * bucket table.
 */
#include "cli/printers.h"

#include <array>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/table.h"
#include "core/severity.h"
#include "core/stream.h"

namespace cw::cli {

namespace {

// In each table the last column is the only one declared without a width.
constexpr std::array kRuleColumns{Column{"RULE_ID", 28, Align::Left}, Column{"VERSION", 7, Align::Right},
                                  Column{"SEVERITY", 9, Align::Left}, Column{"EVENT_KIND", 22, Align::Left},
                                  Column{"SCOPE", std::nullopt, Align::Left}};
constexpr std::array kBucketColumns{Column{"BUCKET_ID", 36, Align::Left}, Column{"HEAD", 8, Align::Right},
                                    Column{"TAIL", 8, Align::Right}, Column{"EVENTS", 8, Align::Right},
                                    Column{"DROPPED", 8, Align::Right}};
constexpr std::array kProbeColumns{Column{"KIND", 10, Align::Left}, Column{"JOB_ID", 36, Align::Left},
                                   Column{"BUCKET_ID", 36, Align::Left}, Column{"FRAMES", 8, Align::Right},
                                   Column{"EVENTS", 8, Align::Right}};
constexpr std::array kAuditColumns{
    Column{"AUDIT_ID", 8, Align::Right}, Column{"TIMESTAMP", 25, Align::Left},
    Column{"ACTION", 28, Align::Left},   Column{"SUBJECT", 24, Align::Left},
    Column{"DECISION", 10, Align::Left}, Column{"PROFILE", std::nullopt, Align::Left}};

// Each caption width is one more than the longest caption that uses it. For example,
// "dropped_count" has 13 characters, so the width is 14; the hand-written "  by_severity   :" line
// matches this, since 11 characters plus three spaces make 14. In the same way,
// "active_rules_count" (18) gives 19, and "default_deny_path_suffix_count" (30) gives 31.
constexpr std::size_t kRuleCaptionWidth = 14;
constexpr std::size_t kJobsCaptionWidth = 19;
constexpr std::size_t kPolicyCaptionWidth = 31;
constexpr std::size_t kSeverityWidth = 9;

constexpr std::array<std::string_view, 5> kStreamDisplayNames = {"Stdout", "Stderr", "Meta", "File", "Other"};

std::string_view stream_display_name(core::Stream stream) {
    // The modulo keeps any stream value inside the array; a value of 7 maps to index 7 % 5 = 2,
    // which is "Meta".
    return kStreamDisplayNames[static_cast<std::size_t>(stream) % kStreamDisplayNames.size()];
}

std::string joined(const std::vector<std::string>& items) {
    // Items are separated by ", "; an empty list gives an empty string.
    return fmt::format("{}", fmt::join(items, ", "));
}

std::string number(std::uint64_t value) {
    return fmt::format("{}", value);
}

}  // namespace

// Bucket, job and probe scopes are shown as a prefix plus the id's text, for example "job:<id>";
// any other arm prints as "global".
std::string scope_text(const core::ActivationScope& scope) {
    return std::visit(
        [](const auto& arm) -> std::string {
            using Arm = std::decay_t<decltype(arm)>;
            if constexpr (std::is_same_v<Arm, core::ActivationScope::Bucket>) {
                return "bucket:" + arm.bucket_id.to_string();
            } else if constexpr (std::is_same_v<Arm, core::ActivationScope::Job>) {
                return "job:" + arm.job_id.to_string();
            } else if constexpr (std::is_same_v<Arm, core::ActivationScope::Probe>) {
                return "probe:" + arm.probe_id.to_string();
            } else {
                return "global";
            }
        },
        scope.value);
}

std::string render_rules_list(const cw::ipc::RegistryListActiveResponse& reply) {
    // The header is emitted even when the reply has no entries.
    std::string out = table_header(kRuleColumns);
    for (const auto& entry : reply.entries) {
        out += table_line(kRuleColumns,
                          {entry.rule_id, number(entry.version), core::severity_name(entry.severity),
                           entry.event_kind, scope_text(entry.scope)});
    }
    return out;
}

std::string render_rule(const core::RuleDefinition& rule) {
    auto field = [](std::string_view caption, std::string_view value) {
        return caption_line(caption, kRuleCaptionWidth, value);
    };
    std::string out = fmt::format("rule {}:\n", rule.id);
    out += field("version", number(rule.version));
    out += field("status", core::rule_status_display_name(rule.status));
    out += field("kind", core::rule_kind_display_name(rule.kind));
    out += field("severity", core::severity_name(rule.severity));
    out += field("event_kind", rule.event_kind);
    // Optional fields are printed only when present, and lists only when non-empty, so absent
    // parts leave no empty caption lines. Version, status, kind, severity, event_kind and summary
    // are always printed.
    if (rule.stream) out += field("stream", stream_display_name(*rule.stream));
    if (rule.description) out += field("description", *rule.description);
    if (rule.pattern) out += field("pattern", *rule.pattern);
    if (rule.keywords) out += field("keywords", joined(*rule.keywords));
    if (!rule.captures.empty()) out += field("captures", joined(rule.captures));
    out += field("summary", rule.summary_template);
    if (!rule.tags.empty()) out += field("tags", joined(rule.tags));
    return out;
}

std::string render_bucket_table(const std::vector<cw::ipc::RuntimeBucketSummary>& buckets) {
    std::string out = table_header(kBucketColumns);
    for (const auto& bucket : buckets) {
        out += table_line(kBucketColumns,
                          {bucket.bucket_id.to_string(), number(bucket.head_seq), number(bucket.tail_seq),
                           number(bucket.event_count), number(bucket.dropped_count)});
    }
    return out;
}

std::string render_bucket_summary(const cw::ipc::BucketSummaryResponse& reply) {
    std::string out = fmt::format("bucket {}:\n", reply.bucket_id.to_string());
    out += caption_line("head_seq", kRuleCaptionWidth, number(reply.head_seq));
    out += caption_line("tail_seq", kRuleCaptionWidth, number(reply.tail_seq));
    out += caption_line("event_count", kRuleCaptionWidth, number(reply.event_count));
    out += caption_line("dropped_count", kRuleCaptionWidth, number(reply.dropped_count));
    out += "  by_severity   :\n";
    const auto& counts = reply.by_severity;
    // The name shown at position r is severity_name(Severity(r)), so this array's order, from
    // trace to critical, has to follow Severity's numbering.
    const std::array<std::uint64_t, 7> values{counts.trace,  counts.debug, counts.info,    counts.low,
                                              counts.medium, counts.high,  counts.critical};
    for (std::size_t rank = 0; rank < values.size(); ++rank) {
        // "{:<{}}" left-aligns the name within kSeverityWidth (9) columns, then the colon and the
        // count follow.
        out += fmt::format("    {:<{}}: {}\n", core::severity_name(static_cast<core::Severity>(rank)),
                           kSeverityWidth, values[rank]);
    }
    return out;
}

std::string render_probe_table(const std::vector<cw::ipc::ProbeListEntry>& probes) {
    std::string out = table_header(kProbeColumns);
    for (const auto& probe : probes) {
        out += table_line(kProbeColumns, {cw::ipc::probe_kind_name(probe.kind), probe.job_id.to_string(),
                                          probe.bucket_id.to_string(), number(probe.frames_total),
                                          number(probe.events_emitted)});
    }
    return out;
}

std::string render_jobs(const cw::ipc::RuntimeStateResponse& reply) {
    std::string out = "runtime jobs:\n";
    out += caption_line("command_jobs", kJobsCaptionWidth, number(reply.command_jobs));
    out += caption_line("pty_jobs", kJobsCaptionWidth, number(reply.pty_jobs));
    out += caption_line("file_watches", kJobsCaptionWidth, number(reply.file_watches));
    out += caption_line("bucket_count", kJobsCaptionWidth, number(reply.bucket_count));
    out += caption_line("active_rules_count", kJobsCaptionWidth, number(reply.active_rules_count));
    out += "\n";
    // Blank lines separate the counters, the probe table and the bucket table; each table keeps
    // its header even when the reply lists nothing.
    out += render_probe_table(reply.probes);
    out += "\n";
    out += render_bucket_table(reply.buckets);
    return out;
}

std::string render_policy(const cw::ipc::PolicyStatusResponse& reply) {
    std::string out = "policy status:\n";
    out += caption_line("profile", kPolicyCaptionWidth, reply.profile);
    out += caption_line("commands_deny_count", kPolicyCaptionWidth, number(reply.commands_deny_count));
    out += caption_line("default_deny_path_suffix_count", kPolicyCaptionWidth,
                        number(reply.default_deny_path_suffix_count));
    out += caption_line("file_window_bytes", kPolicyCaptionWidth, number(reply.file_window_bytes));
    out += caption_line("bucket_read_limit", kPolicyCaptionWidth, number(reply.bucket_read_limit));
    return out;
}

std::string render_audit(const cw::ipc::AuditSinceResponse& reply) {
    std::string out = table_header(kAuditColumns);
    for (const auto& row : reply.rows) {
        out += table_line(kAuditColumns, {number(row.audit_id), row.timestamp, row.action, row.subject,
                                          row.decision, row.profile ? std::string_view(*row.profile) : "-"});
    }
    return out;
}

}  // namespace cw::cli
