// The line road against the reference on fuzzed (rule, output) pairs: one keyword or regex rule and a
// run of output bytes go through the real read pipeline in reads of fuzzed sizes at a fuzzed buffer
// placement, and every event must equal what plain RE2 (or a plain keyword scan) gives on each line's
// decoded text, line number, offset and captures included. A rule the system refuses to validate is not
// a finding; a difference aborts with the case printed.
//
// Input: byte 0 the mode (bit 0 a keyword rule, bit 1 file reads, bits 2-7 the buffer placement), byte 1
// where reads are cut, then the rule's text, a NUL, and the output. A keyword rule's text holds its
// keywords one a line (a keyword holding a line end could never match): with a few of them, the scan of
// each read for their literals runs on the literal finder.
//
// An empty rule text asks for generated rules instead: the first 8 bytes after the NUL seed the oracle
// tests' case generator (its several rules, with Unicode classes, case folding, boundaries, anchors and
// patterns that match the empty text, and its lines), and the fuzzed bytes after them are one more line
// among the generated ones. So the scan of a read for every rule's pattern at once is fuzzed with rule
// sets, not only with single rules.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/regex.h"
#include "probes/oracle_cases.h"
#include "sifters/rule_set.h"
#include "support/line_oracle.h"

namespace oracle = cw::test_support::oracle;
namespace cases = cw::probes::testing::oracle_cases;
using cw::probes::LineSource;

namespace {

// The read pipeline against the reference over a generated case with the fuzzed bytes among its lines.
int run_generated_case(std::string_view input, unsigned mode, unsigned cut_seed) {
    static const cases::Allowed allowed = cases::Allowed::from_environment();
    if (input.size() < 8) return 0;
    std::uint64_t seed = 0;
    for (std::size_t i = 0; i < 8; ++i) seed = seed << 8 | static_cast<unsigned char>(input[i]);
    const std::string extra(input.substr(8));
    if (!cases::admitted_line(extra, allowed)) return 0;
    cases::CaseGenerator generator(allowed);
    cases::Case c = generator.generate(seed);
    for (const auto& rule : c.rules) {
        if (!cases::usable(rule)) return 0;
    }
    if (!extra.empty()) {
        const std::size_t at = c.lines.empty() ? 0 : cut_seed % (c.lines.size() + 1);
        const std::size_t before = [&] {
            std::size_t bytes = 0;
            for (std::size_t i = 0; i < at; ++i) bytes += c.lines[i].bytes.size();
            return bytes;
        }();
        c.lines.insert(c.lines.begin() + static_cast<std::ptrdiff_t>(at),
                       cases::LineSpec{extra + "\n", (mode & 1) != 0});
        for (auto& cut : c.cuts) {
            if (cut > before) cut += extra.size() + 1;
        }
    }
    std::vector<oracle::Rule> rules = cases::reference_rules(c);
    if (oracle::prepare(rules)) return 0;
    auto set = cw::sifters::compile(cases::definitions(c));
    if (!set) {
        const std::string error = set.error().display();
        if (error.find("exceeds size limit") != std::string::npos) return 0;
        std::fprintf(stderr, "a generated rule set that validates was refused: %s\n%s", error.c_str(),
                     cases::describe_case(c).c_str());
        std::abort();
    }
    const auto kind = (mode & 2) != 0 ? LineSource::Kind::File : LineSource::Kind::Process;
    const oracle::PipelineRun run = cases::pipeline_run(c, kind);
    const auto expected = oracle::expected_events(rules, run);
    const auto reported = oracle::run_pipeline(*set, run);
    if (expected == reported) return 0;
    std::fprintf(stderr,
                 "the read pipeline (%s) disagrees with the reference on generated rules (seed %llu)\n%s%s",
                 kind == LineSource::Kind::File ? "file reads" : "process stream",
                 static_cast<unsigned long long>(seed), cases::describe_case(c).c_str(),
                 oracle::difference(expected, reported).c_str());
    std::abort();
}

// The form plain RE2 runs: the text itself where the system adds nothing to it, else the system's own
// running form (the Perl classes and named groups are the system's reading there).
std::string running_form(const std::string& text) {
    bool adds = text.find("(?<") != std::string::npos;
    for (std::size_t i = 0; i + 1 < text.size() && !adds; ++i) {
        if (text[i] != '\\') continue;
        const char e = text[i + 1];
        adds = e == 'w' || e == 'W' || e == 'd' || e == 'D' || e == 's' || e == 'S';
        ++i;
    }
    if (!adds) return text;
    auto judged = cw::core::compile_regex(text);
    if (!judged) return text;
    auto running = cw::core::running_regex(text, std::move(*judged));
    return running.regex->pattern();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const unsigned mode = data[0];
    const unsigned cut_seed = data[1];
    const std::string_view rest = bytes.substr(2);
    const std::size_t nul = rest.find('\0');
    if (nul == 0) return run_generated_case(rest.substr(1), mode, cut_seed);
    if (nul == std::string_view::npos || nul > 256) return 0;
    const std::string rule_text(rest.substr(0, nul));
    const std::string output(rest.substr(nul + 1));
    // Rules arrive as JSON text, so they are always valid UTF-8.
    if (oracle::decode_utf8(rule_text) != rule_text) return 0;

    static const cases::Allowed allowed = cases::Allowed::from_environment();
    cases::RuleSpec spec;
    spec.keyword = (mode & 1) != 0;
    if (spec.keyword) {
        for (std::size_t from = 0; from <= rule_text.size();) {
            const std::size_t end = std::min(rule_text.find('\n', from), rule_text.size());
            spec.keywords.push_back(rule_text.substr(from, end - from));
            from = end + 1;
        }
    } else {
        spec.tokens = {cases::Token{rule_text, running_form(rule_text)}};
    }
    if (!cases::admitted(spec, allowed) || !cases::admitted_line(output, allowed)) return 0;

    const cw::core::RuleDefinition definition = cases::definition_of(spec, 0);
    if (!definition.validate()) return 0;
    std::vector<oracle::Rule> rules{
        oracle::Rule{definition, spec.keyword ? std::string() : spec.tokens[0].running, nullptr}};
    if (oracle::prepare(rules)) return 0;
    const std::vector<cw::core::RuleDefinition> definitions{definition};
    auto set = cw::sifters::compile(definitions);
    if (!set) {
        const std::string error = set.error().display();
        if (!allowed(cases::Construct::LargeSet) && error.find("exceeds size limit") != std::string::npos)
            return 0;
        std::fprintf(stderr, "a rule that validates was refused: \"%s\": %s\n",
                     oracle::escaped(rule_text, 400).c_str(), error.c_str());
        std::abort();
    }

    oracle::PipelineRun run;
    run.kind = (mode & 2) != 0 ? LineSource::Kind::File : LineSource::Kind::Process;
    run.inputs = {
        {run.kind == LineSource::Kind::File ? cw::core::Stream::File : cw::core::Stream::Stdout, output}};
    // Up to four cuts at places the second byte picks.
    std::size_t at = 0;
    std::uint32_t state = cut_seed * 2654435761u + 1;
    for (unsigned n = cut_seed % 5; n > 0 && at < output.size(); --n) {
        state = state * 1664525u + 1013904223u;
        const std::size_t size = 1 + (state >> 8) % (output.size() - at);
        run.reads.push_back({0, size, (mode >> 2) + run.reads.size() * 7});
        at += size;
    }
    if (at < output.size()) run.reads.push_back({0, output.size() - at, mode >> 2});

    const auto expected = oracle::expected_events(rules, run);
    const auto reported = oracle::run_pipeline(*set, run);
    if (expected == reported) return 0;
    std::string reads;
    for (const auto& read : run.reads)
        reads += std::to_string(read.size) + "@" + std::to_string(read.align % 64) + " ";
    std::fprintf(stderr,
                 "the read pipeline (%s) disagrees with the reference\n  %s rule \"%s\" (runs as \"%s\")\n"
                 "  output \"%s\"\n  reads %s\n%s",
                 run.kind == LineSource::Kind::File ? "file reads" : "process stream",
                 spec.keyword ? "keyword" : "regex", oracle::escaped(rule_text, 400).c_str(),
                 oracle::escaped(rules[0].pattern, 400).c_str(), oracle::escaped(output, 2000).c_str(),
                 reads.c_str(), oracle::difference(expected, reported).c_str());
    std::abort();
}
