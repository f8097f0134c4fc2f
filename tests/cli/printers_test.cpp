/*
 * Checks the CLI text renderers against exact expected strings. The table helpers pad cells by
 * character count rather than byte count. Overlong cells spill over without being cut, and the
 * last column is never padded. Each render_* function gets a hand-built IPC reply or rule
 * definition: first empty, to pin its header-only or caption-only form, then filled in.
 * Identifiers are parsed from fixed strings, so the expected rows can splice in the same text.
 */
#include "cli/printers.h"

#include <gtest/gtest.h>

#include <string>

#include "cli/table.h"

namespace cw::cli {
namespace {

// Parses a fixed identifier and flags a failed parse with its text. It still returns a default Id,
// so the test runs on to its comparisons.
template <class Id>
Id id_of(const char* text) {
    auto parsed = Id::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : Id{};
}

constexpr const char* kBucket = "bkt_0123456789abcdef0123456789abcdef";
constexpr const char* kJob = "job_00000000000000000000000000000001";

TEST(CliTable, PadsByCharactersNotBytes) {
    // é is two bytes in UTF-8 but counts as one character. In the second case each byte of the
    // malformed sequence counts as one.
    EXPECT_EQ(char_count("héllo"), 5u);
    EXPECT_EQ(char_count("\xff\xfe"), 2u);
    // A is padded on the right to 4 characters and B on the left to 3. C has no width and is never
    // padded. With a one-space separator, A's three pad spaces, the separator and B's two pad
    // spaces put six spaces between A and B.
    constexpr std::array columns{Column{"A", 4, Align::Left}, Column{"B", 3, Align::Right},
                                 Column{"C", std::nullopt, Align::Left}};
    EXPECT_EQ(table_header(columns), "A      B C\n");
    // é fills one of A's four places, giving the same six spaces as the header.
    EXPECT_EQ(table_line(columns, {"é", "7", "x"}), "é      7 x\n");
    // Overlong cells are written whole and push later cells right. The separator before an empty
    // last cell still appears, leaving one trailing space.
    EXPECT_EQ(table_line(columns, {"toolong", "1234", ""}), "toolong 1234 \n");
    // The label is indented two spaces and padded to the given width, then followed by a colon, a
    // space and the value.
    EXPECT_EQ(caption_line("ab", 4, "v"), "  ab  : v\n");
}

TEST(CliPrinters, RulesList) {
    // An empty reply renders the header alone. Setting truncated below leaves no mark in the
    // output.
    cw::ipc::RegistryListActiveResponse reply;
    EXPECT_EQ(render_rules_list(reply),
              "RULE_ID                      VERSION SEVERITY  EVENT_KIND             SCOPE\n");
    reply.truncated = true;
    reply.entries.push_back({"rust.panic", 3, core::Severity::High, "panic", {"t"}, {}});
    // The seven-character id is padded to 28 by character count. An entry with no scopes shows
    // global, and bucket and job scopes show their kind, a colon and the identifier.
    reply.entries.push_back({"ünïcode",
                             12,
                             core::Severity::Info,
                             "k",
                             {},
                             {core::ActivationScope::Bucket{id_of<core::BucketId>(kBucket)}}});
    // This 34-character id overflows the 28-wide column, so every later cell in the row shifts six
    // places right.
    reply.entries.push_back({"a.rule.id.longer.than.twenty.eight",
                             1,
                             core::Severity::Critical,
                             "k",
                             {},
                             {core::ActivationScope::Job{id_of<core::JobId>(kJob)}}});
    EXPECT_EQ(render_rules_list(reply),
              "RULE_ID                      VERSION SEVERITY  EVENT_KIND             SCOPE\n"
              "rust.panic                         3 high      panic                  global\n"
              "ünïcode                           12 info      k                      bucket:" +
                  std::string(kBucket) +
                  "\n"
                  "a.rule.id.longer.than.twenty.eight       1 critical  k                      job:" +
                  kJob + "\n");
}

TEST(CliPrinters, RuleShowLeavesOutAbsentLines) {
    // An engaged but empty keywords still gets its line, with nothing after the colon. The empty
    // captures and tags get no lines at all.
    core::RuleDefinition rule;
    rule.id = "kw";
    rule.version = 2;
    rule.kind = core::RuleKind::Keyword;
    rule.status = core::RuleStatus::Active;
    rule.severity = core::Severity::Medium;
    rule.event_kind = "error";
    rule.keywords = std::vector<std::string>{};
    rule.summary_template = "{line}";
    EXPECT_EQ(render_rule(rule),
              "rule kw:\n"
              "  version       : 2\n"
              "  status        : Active\n"
              "  kind          : Keyword\n"
              "  severity      : medium\n"
              "  event_kind    : error\n"
              "  keywords      : \n"
              "  summary       : {line}\n");

    rule.kind = core::RuleKind::ExitCode;
    rule.status = core::RuleStatus::Tombstoned;
    rule.stream = core::Stream::Stderr;
    rule.description = "d";
    rule.pattern = "p(?P<x>.)";
    // Dropping keywords removes its line. Stream, description and pattern appear in fixed slots,
    // and captures and tags are joined with a comma and a space.
    rule.keywords.reset();
    rule.captures = {"x", "y"};
    rule.tags = {"a", "b"};
    EXPECT_EQ(render_rule(rule),
              "rule kw:\n"
              "  version       : 2\n"
              "  status        : Tombstoned\n"
              "  kind          : ExitCode\n"
              "  severity      : medium\n"
              "  event_kind    : error\n"
              "  stream        : Stderr\n"
              "  description   : d\n"
              "  pattern       : p(?P<x>.)\n"
              "  captures      : x, y\n"
              "  summary       : {line}\n"
              "  tags          : a, b\n");
}

TEST(CliPrinters, BucketSummaryWritesEverySeverity) {
    // Zero severities and the unset dropped_count are still written, one line per severity from
    // trace to critical.
    cw::ipc::BucketSummaryResponse reply;
    reply.bucket_id = id_of<core::BucketId>(kBucket);
    reply.head_seq = 1;
    reply.tail_seq = 9;
    reply.event_count = 8;
    reply.by_severity.critical = 4;
    EXPECT_EQ(render_bucket_summary(reply), "bucket " + std::string(kBucket) +
                                                ":\n"
                                                "  head_seq      : 1\n"
                                                "  tail_seq      : 9\n"
                                                "  event_count   : 8\n"
                                                "  dropped_count : 0\n"
                                                "  by_severity   :\n"
                                                "    trace    : 0\n"
                                                "    debug    : 0\n"
                                                "    info     : 0\n"
                                                "    low      : 0\n"
                                                "    medium   : 0\n"
                                                "    high     : 0\n"
                                                "    critical : 4\n");
}

TEST(CliPrinters, JobsEndsWithTheBucketTable) {
    cw::ipc::RuntimeStateResponse reply;
    // An empty reply still renders the caption block and both table headers, each table after a
    // blank line.
    const std::string probe_header =
        "KIND       JOB_ID                               BUCKET_ID                              FRAMES   "
        "EVENTS\n";
    const std::string bucket_header =
        "BUCKET_ID                                HEAD     TAIL   EVENTS  DROPPED\n";
    EXPECT_EQ(render_jobs(reply),
              "runtime jobs:\n"
              "  command_jobs       : 0\n"
              "  pty_jobs           : 0\n"
              "  file_watches       : 0\n"
              "  bucket_count       : 0\n"
              "  active_rules_count : 0\n"
              "\n" +
                  probe_header + "\n" + bucket_header);

    reply.command_jobs = 1;
    reply.probes.push_back({});
    reply.probes.back().kind = cw::ipc::ProbeKind::FileWatch;
    reply.probes.back().job_id = id_of<core::JobId>(kJob);
    reply.probes.back().bucket_id = id_of<core::BucketId>(kBucket);
    reply.probes.back().frames_total = 123456789;
    reply.probes.back().events_emitted = 5;
    // The four counts fill HEAD, TAIL, EVENTS and DROPPED in that order, each right-aligned.
    reply.buckets.push_back({id_of<core::BucketId>(kBucket), 1, 2, 3, 4});
    const std::string probe_row = "file_watch " + std::string(kJob) + " " + kBucket + " 123456789        5\n";
    const std::string bucket_row = std::string(kBucket) + "        1        2        3        4\n";
    EXPECT_EQ(render_probe_table(reply.probes), probe_header + probe_row);
    EXPECT_EQ(render_bucket_table(reply.buckets), bucket_header + bucket_row);
    const std::string jobs = render_jobs(reply);
    // render_jobs ends with a blank line, the probe table, a blank line and the same text that
    // render_bucket_table gives alone.
    EXPECT_TRUE(jobs.ends_with("\n" + probe_header + probe_row + "\n" + render_bucket_table(reply.buckets)));
    EXPECT_NE(jobs.find("  command_jobs       : 1\n"), std::string::npos);
}

TEST(CliPrinters, PolicyAndAudit) {
    // The caption width here is 30, the length of default_deny_path_suffix_count.
    cw::ipc::PolicyStatusResponse policy{"standard", 12, 3, 65536, 500};
    EXPECT_EQ(render_policy(policy),
              "policy status:\n"
              "  profile                        : standard\n"
              "  commands_deny_count            : 12\n"
              "  default_deny_path_suffix_count : 3\n"
              "  file_window_bytes              : 65536\n"
              "  bucket_read_limit              : 500\n");

    cw::ipc::AuditSinceResponse audit;
    const std::string header =
        "AUDIT_ID TIMESTAMP                 ACTION                       SUBJECT                  DECISION   "
        "PROFILE\n";
    EXPECT_EQ(render_audit(audit), header);
    // An absent profile prints a dash. The empty profile in the third row prints nothing after the
    // padded decision.
    audit.rows.push_back(
        {1, "2026-12-15T10:00:00Z", "self_check", "bootstrap", "info", std::nullopt, {}, {}, {}});
    // This timestamp is two characters wider than its 25-wide column, so the rest of the row
    // shifts right instead of being cut.
    audit.rows.push_back(
        {22, "2026-12-15T10:00:00.123456Z", "command_start", "cargo", "allow", "standard", {}, {}, {}});
    audit.rows.push_back({3, "t", "a", "s", "deny", "", {}, {}, {}});
    EXPECT_EQ(render_audit(audit), header +
                                       "       1 2026-12-15T10:00:00Z      self_check                   "
                                       "bootstrap                info       -\n"
                                       "      22 2026-12-15T10:00:00.123456Z command_start                "
                                       "cargo                    allow      standard\n"
                                       "       3 t                         a                            s    "
                                       "                    deny       \n");
}

}  // namespace
}  // namespace cw::cli
