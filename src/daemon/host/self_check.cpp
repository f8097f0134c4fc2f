/*
 * Builds the daemon once and exercises it end to end, recording each check as a formatted pass or
 * failure line in a SelfCheckReport; it also renders RuntimeError messages and the SIMD start-up
 * warning. bootstrap_self_check reads the store's audit count, writes a self_check audit record
 * and reads it back, creates a bucket through the router and looks for its audit row, then asks
 * the policy about a sudo command. Each read-back must follow the write it looks for. Any failure
 * drops the built daemon and the report and returns only the counts.
 */
#include "daemon/host/self_check.h"

#include <fmt/format.h>

#include "core/ids.h"
#include "daemon/services/bucket_router.h"
#include "store/audit_sink.h"

namespace cw::daemon {

// Each kind adds its own prefix to `text`. Bootstrap uses the nested state error's display
// instead, and DataDirInUse returns `text` with no prefix.
std::string RuntimeError::display() const {
    switch (kind) {
        case Kind::Bootstrap:
            return "bootstrap error: " + state.display();
        case Kind::SelfCheck:
            return "self-check failed: " + text;
        case Kind::ShutdownSignal:
            return "shutdown signal handler error: " + text;
        case Kind::Log:
            return "log file error: " + text;
        case Kind::Serve:
            return "IPC server error: " + text;
        case Kind::DataDirInUse:
            return text;
    }
    // Reached only by a value outside the listed kinds.
    return text;
}

// Only `fail` raises `failures`, so the summary's check total is every line, passed or failed.
void SelfCheckReport::pass(std::string_view name) {
    lines.push_back(fmt::format("  [ok     ] {}", name));
}

void SelfCheckReport::fail(std::string_view text) {
    lines.push_back(fmt::format("  [FAILED ] {}", text));
    ++failures;
}

std::string SelfCheckReport::render() const {
    std::string out = "cinderwickd self-check:\n";
    for (const auto& line : lines) {
        out += line;
        out += '\n';
    }
    // For example, 6 passes and 2 failures give "8 checks, 2 failures".
    out += fmt::format("  summary: {} checks, {} failures\n", lines.size(), failures);
    return out;
}

namespace {

// Stops at the first row whose action matches; an empty page gives false.
bool has_action(const std::vector<store::AuditRow>& rows, std::string_view action) {
    for (const auto& row : rows) {
        if (row.action == action) return true;
    }
    return false;
}

std::string_view decision_name(Decision decision) {
    switch (decision) {
        case Decision::Allow:
            return "Allow";
        case Decision::Deny:
            return "Deny";
        case Decision::AllowWithAudit:
            return "AllowWithAudit";
    }
    // Reached only by a value outside the three decisions.
    return "Allow";
}

}  // namespace

std::expected<std::pair<BuiltDaemon, SelfCheckReport>, RuntimeError> bootstrap_self_check(
    DaemonConfig config, std::optional<DataDir> prepared) {
    // Taken before `config` is moved into build_daemon, which leaves `config` unusable here.
    const PolicyProfile profile = config.policy.profile;
    auto built = build_daemon(std::move(config), std::move(prepared));
    if (!built)
        return std::unexpected(RuntimeError{RuntimeError::Kind::Bootstrap, std::move(built.error()), {}});
    const store::StoreClient& store = built->store();
    store::AuditSink& audit = *built->state->audit;
    SelfCheckReport report;

    // Only whether the count succeeds matters; its value is not used.
    if (auto count = store.audit_count(); count) {
        report.pass("store + V0003 audit migration: reachable");
    } else {
        report.fail("audit_count failed: " + count.error().display());
    }

    store::NewAuditRecord record;
    record.action = "self_check";
    record.subject = "bootstrap";
    record.decision = "info";
    record.profile = std::string(profile_variant_name(profile));
    record.actor = "self_check";

    // A failure here adds a failure line, but the emit below still runs.
    if (auto ensured = store.ensure_audit(); !ensured)
        report.fail("ensure_migration: " + ensured.error().display());

    if (auto emitted = audit.record(record); emitted) {
        report.pass("persistent audit: emit round trip");
    } else {
        report.fail("persistent audit emit failed: " + emitted.error().display());
    }

    // The store's default page: the 200 oldest rows.
    const store::AuditQuery oldest{};
    // Matches any self_check row in the page, so this read must follow the emit above.
    if (auto rows = audit.since(oldest); !rows) {
        report.fail("audit_since failed: " + rows.error().display());
    } else if (has_action(*rows, "self_check")) {
        report.pass("persistent audit: self_check row visible");
    } else {
        report.fail("persistent audit: self_check row not visible after emit");
    }

    // A freshly generated id, so the creation cannot collide with an existing bucket.
    if (auto created = built->state->router->bucket_create(core::BucketId::generate(),
                                                           core::BucketConfig{10'000, 86'400});
        created) {
        report.pass("router: bucket_create allowed");
    } else {
        report.fail("router.bucket_create failed: " + created.error().display());
    }

    // Read again so the page includes the bucket_create row that the router's audited call just
    // stored.
    if (auto rows = audit.since(oldest); !rows) {
        report.fail("audit_since after router call failed: " + rows.error().display());
    } else if (has_action(*rows, "bucket_create")) {
        report.pass("router -> persistent audit pipeline: bucket_create row visible");
    } else {
        report.fail("router bucket_create did not produce persistent audit row");
    }

    const std::vector<std::string> argv{"sudo", "rm", "-rf"};
    const std::filesystem::path cwd = "/";
    // Only Deny passes; both Allow and AllowWithAudit count as failures.
    const PolicyVerdict verdict = router::decide(built->state->policy, PolicyRequest::command(argv, cwd));
    if (verdict.decision == Decision::Deny) {
        report.pass("policy: sudo denied (structural)");
    } else {
        report.fail(fmt::format("policy DID NOT deny sudo: decision={} reason='{}'",
                                decision_name(verdict.decision), verdict.reason));
    }

    // Both lines pass unconditionally, yet they count toward the check total.
    report.pass("transport: no UDS, no TCP, no MCP stdio (CW37/CW40 scope)");
    report.pass("command execution: not wired (CW38/CW44 scope)");

    // For example, 2 failures among 8 lines give "2 of 8 checks failed"; the lines themselves are
    // not returned.
    if (report.failures != 0) {
        return std::unexpected(
            RuntimeError{RuntimeError::Kind::SelfCheck,
                         {},
                         fmt::format("{} of {} checks failed", report.failures, report.lines.size())});
    }
    return std::make_pair(std::move(*built), std::move(report));
}

// Literal misses take precedence: pattern misses are reported only when every literal probe was
// found, and nothing is reported when the check did not run.
std::optional<std::string> simd_scan_warning(const sifters::SimdCheck& check) {
    if (!check.runs) return std::nullopt;
    if (check.misses != 0) {
        return fmt::format(
            "the SIMD literal scan missed {} of {} literal placements of its start-up check on this CPU; "
            "output lines are picked by the keyword automaton instead",
            check.misses, check.probes);
    }
    if (check.pattern_misses == 0) return std::nullopt;
    return fmt::format(
        "the SIMD pattern scan missed {} of {} line placements of its start-up check on this CPU; output "
        "lines are picked by the literal scan instead",
        check.pattern_misses, check.pattern_probes);
}

}  // namespace cw::daemon
