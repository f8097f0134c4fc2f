// The start-up's check of the stored rule activations, on sets that do not fit, of two kinds: 420 wide
// ASCII rules, and 300 wide rules with Unicode classes (whose forms as they run differ from those as
// written), activated globally; the set can hold only the first so many (each rule compiles alone;
// together they pass the set's size limit). The daemon's road (`drop_uncompilable`, then
// `drop_unfitting`) against the plain one beside it, in the same run: each rule compiled as a rule set of
// its own, then the longest compiling run found by halving, each try a whole compile. Both must keep the
// same rules. Rounds alternate; each road's best round counts.
// Prints `name: value` lines for each kind; the headline (the lower of the two speed-ups: plain time over
// the daemon's) comes last.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/services/active_rules.h"
#include "sifters/rule_set.h"

namespace {

using cw::core::RuleDefinition;
using cw::store::ActiveRuleDef;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;

/// `count` rules, the pattern of each "kq", its number, then `body`.
std::vector<ActiveRuleDef> wide_rows(int count, std::string_view body) {
    std::vector<ActiveRuleDef> rows;
    for (int i = 0; i < count; ++i) {
        RuleDefinition rule;
        rule.id = fmt::format("bench.wide.{:03}", i);
        rule.version = 1;
        rule.kind = cw::core::RuleKind::Regex;
        rule.status = cw::core::RuleStatus::Active;
        rule.severity = cw::core::Severity::Medium;
        rule.event_kind = "wide";
        rule.pattern = fmt::format("kq{:03}{}", i, body);
        rule.summary_template = "${line}";
        rows.push_back(ActiveRuleDef{std::move(rule), cw::core::ActivationScope{}});
    }
    return rows;
}

bool by_id_then_version(const RuleDefinition& a, const RuleDefinition& b) {
    return a.id != b.id ? a.id < b.id : a.version < b.version;
}

/// The plain road: whole compiles throughout.
std::size_t plain(std::vector<ActiveRuleDef> rows) {
    std::vector<RuleDefinition> fitting;
    for (const auto& row : rows) {
        if (cw::sifters::compile(std::vector<RuleDefinition>{row.definition}))
            fitting.push_back(row.definition);
    }
    const auto compiles_first = [&](std::size_t count) {
        std::vector<RuleDefinition> set(fitting.begin(),
                                        fitting.begin() + static_cast<std::ptrdiff_t>(count));
        std::sort(set.begin(), set.end(), by_id_then_version);
        return cw::sifters::compile(set).has_value();
    };
    if (compiles_first(fitting.size())) return fitting.size();
    std::size_t fits = 0;
    std::size_t fails = fitting.size();
    while (fails - fits > 1) {
        const std::size_t middle = fits + (fails - fits) / 2;
        (compiles_first(middle) ? fits : fails) = middle;
    }
    return fits;
}

/// The daemon's road.
std::size_t daemon_road(std::vector<ActiveRuleDef> rows) {
    const auto ignore = [](const RuleDefinition&, const cw::sifters::SifterError&) {};
    cw::daemon::rules::drop_uncompilable(rows, ignore);
    cw::daemon::rules::drop_unfitting(rows, ignore);
    return rows.size();
}

double seconds_of(const auto& road, const std::vector<ActiveRuleDef>& rows, std::size_t& kept) {
    const auto start = Clock::now();
    kept = road(rows);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/// Both roads over `rows`, rounds alternating: the plain road's best time over the daemon's, or none when
/// they kept different rules.
std::optional<double> measure(const std::string& name, const std::vector<ActiveRuleDef>& rows) {
    double best_plain = 1e9;
    double best_daemon = 1e9;
    std::size_t kept_plain = 0;
    std::size_t kept_daemon = 0;
    for (int round = 0; round < kRounds; ++round) {
        const double p = seconds_of(plain, rows, kept_plain);
        const double d = seconds_of(daemon_road, rows, kept_daemon);
        std::printf("%s round %d: plain %.3f s, daemon %.3f s (kept %zu and %zu of %zu)\n", name.c_str(),
                    round, p, d, kept_plain, kept_daemon, rows.size());
        best_plain = std::min(best_plain, p);
        best_daemon = std::min(best_daemon, d);
    }
    if (kept_plain != kept_daemon) {
        std::printf("error: on %s the roads kept %zu and %zu rules\n", name.c_str(), kept_plain, kept_daemon);
        return std::nullopt;
    }
    std::printf("%s_rules_kept: %zu of %zu\n", name.c_str(), kept_daemon, rows.size());
    std::printf("%s_plain_seconds: %.3f\n", name.c_str(), best_plain);
    std::printf("%s_daemon_seconds: %.3f\n", name.c_str(), best_daemon);
    std::printf("%s_speedup_over_plain: %.2f\n", name.c_str(), best_plain / best_daemon);
    return best_plain / best_daemon;
}

}  // namespace

int main() {
    const auto ascii = measure("ascii", wide_rows(420, "[a-z]{900}"));
    const auto unicode = measure("unicode", wide_rows(300, "\\w{900}"));
    if (!ascii || !unicode) return 1;
    std::printf("rule_fit_speedup_over_plain: %.2f\n", std::min(*ascii, *unicode));
    return 0;
}
