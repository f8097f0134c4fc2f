// The line road against the reference on fuzzed (rule, output) pairs: one keyword or regex rule and a
// run of output bytes go through the real read pipeline in reads of fuzzed sizes at a fuzzed buffer
// placement, and every event must equal what plain RE2 (or a plain keyword scan) gives on each line's
// decoded text, line number, offset and captures included. A rule the system refuses to validate is not
// a finding; a difference aborts with the case printed.
//
// Input: byte 0 the mode (bit 0 a keyword rule, bit 1 file reads, bits 2-7 the buffer placement), byte 1
// where reads are cut, then the rule's text, a NUL, and the output.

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
    if (nul == std::string_view::npos || nul == 0 || nul > 256) return 0;
    const std::string rule_text(rest.substr(0, nul));
    const std::string output(rest.substr(nul + 1));
    // Rules arrive as JSON text, so they are always valid UTF-8.
    if (oracle::decode_utf8(rule_text) != rule_text) return 0;

    static const cases::Allowed allowed = cases::Allowed::from_environment();
    cases::RuleSpec spec;
    spec.keyword = (mode & 1) != 0;
    if (spec.keyword) {
        spec.keywords = {rule_text};
    } else {
        spec.tokens = {cases::Token{rule_text, running_form(rule_text)}};
    }
    if (!cases::admitted(spec, allowed) || !cases::admitted_line(output, allowed)) return 0;

    const cw::core::RuleDefinition definition = cases::definition_of(spec, 0);
    if (!definition.validate()) return 0;
    std::vector<oracle::Rule> rules{oracle::Rule{definition, spec.keyword ? std::string() : spec.tokens[0].running, nullptr}};
    if (oracle::prepare(rules)) return 0;
    const std::vector<cw::core::RuleDefinition> definitions{definition};
    auto set = cw::sifters::compile(definitions);
    if (!set) {
        const std::string error = set.error().display();
        if (!allowed(cases::Construct::LargeSet) && error.find("exceeds size limit") != std::string::npos) return 0;
        std::fprintf(stderr, "a rule that validates was refused: \"%s\": %s\n", oracle::escaped(rule_text, 400).c_str(),
                     error.c_str());
        std::abort();
    }

    oracle::PipelineRun run;
    run.kind = (mode & 2) != 0 ? LineSource::Kind::File : LineSource::Kind::Process;
    run.inputs = {{run.kind == LineSource::Kind::File ? cw::core::Stream::File : cw::core::Stream::Stdout, output}};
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
    for (const auto& read : run.reads) reads += std::to_string(read.size) + "@" + std::to_string(read.align % 64) + " ";
    std::fprintf(stderr,
                 "the read pipeline (%s) disagrees with the reference\n  %s rule \"%s\" (runs as \"%s\")\n"
                 "  output \"%s\"\n  reads %s\n%s",
                 run.kind == LineSource::Kind::File ? "file reads" : "process stream",
                 spec.keyword ? "keyword" : "regex", oracle::escaped(rule_text, 400).c_str(),
                 oracle::escaped(rules[0].pattern, 400).c_str(), oracle::escaped(output, 2000).c_str(), reads.c_str(),
                 oracle::difference(expected, reported).c_str());
    std::abort();
}
