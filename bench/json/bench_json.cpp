// Record decoding with the JSON kit: a list of 17-field records (the shape of a rule definition) read
// on the text path and on the buffered path, and written. The reference is a grammar-only skim of the
// same bytes (`json::check`), the least any strict reader must do, measured in the same process.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "times_by_name.h"

namespace {

using namespace cw::json;

enum class Kind : std::uint8_t { keyword, regex, prompt };
// The three names follow the order of Kind's enumerators, and this one Kind serves as the value
// type of Rule's kind, status and severity alike.
constexpr auto json_enum(std::type_identity<Kind>) {
    return enumeration<Kind>("keyword", "regex", "prompt");
}

struct Hint {
    std::uint32_t before_lines = 0;
    std::uint32_t after_lines = 0;
};
constexpr auto json_record(std::type_identity<Hint>) {
    return record<Hint>("Hint", field<&Hint::before_lines>("before_lines"),
                        field<&Hint::after_lines>("after_lines"));
}

// Rule's 17 members are each listed once in json_record below. Six of them (status, captures,
// tags, redact, context_hint, examples) are marked defaulted there.
struct Rule {
    std::string id;
    std::uint32_t version = 0;
    Kind kind = Kind::keyword;
    Kind status = Kind::keyword;
    Kind severity = Kind::keyword;
    std::string event_kind;
    std::optional<std::string> stream;
    std::optional<std::string> description;
    std::optional<std::string> pattern;
    std::optional<std::vector<std::string>> keywords;
    std::vector<std::string> captures;
    std::string summary_template;
    std::vector<std::string> tags;
    std::optional<std::uint32_t> rate_limit_per_min;
    std::vector<std::string> redact;
    Hint context_hint;
    // The examples hold parsed values like the one document() builds with parse, rather than a
    // typed record.
    std::vector<Value> examples;
};
constexpr auto json_record(std::type_identity<Rule>) {
    return record<Rule>(
        "Rule", field<&Rule::id>("id"), field<&Rule::version>("version"), field<&Rule::kind>("kind"),
        field<&Rule::status>("status", defaulted), field<&Rule::severity>("severity"),
        field<&Rule::event_kind>("event_kind"), field<&Rule::stream>("stream"),
        field<&Rule::description>("description"), field<&Rule::pattern>("pattern"),
        field<&Rule::keywords>("keywords"), field<&Rule::captures>("captures", defaulted),
        field<&Rule::summary_template>("summary_template"), field<&Rule::tags>("tags", defaulted),
        field<&Rule::rate_limit_per_min>("rate_limit_per_min"), field<&Rule::redact>("redact", defaulted),
        field<&Rule::context_hint>("context_hint", defaulted), field<&Rule::examples>("examples", defaulted));
}

// Builds 100 rules that differ only in id and version, then encodes them once. The version is 1 +
// n % 7, so n = 9 gives 3. Description, keywords and rate_limit_per_min stay empty optionals, and
// status keeps its default.
std::string document() {
    std::vector<Rule> rules;
    for (int n = 0; n < 100; ++n) {
        Rule r;
        r.id = "bench.rule-" + std::to_string(n);
        r.version = 1 + static_cast<std::uint32_t>(n % 7);
        r.kind = Kind::regex;
        r.severity = Kind::prompt;
        r.event_kind = "compile_error";
        r.stream = "stderr";
        r.pattern = R"((?P<file>[^:\s]+):(?P<line>\d+):(?P<col>\d+): error: (?P<msg>.+))";
        r.captures = {"file", "line", "col", "msg"};
        r.summary_template = "${file}:${line}: ${msg}";
        r.tags = {"gcc", "build"};
        r.context_hint = {2, 4};
        r.examples = {*parse(
            R"({"input":"a.c:1:2: error: x","expect":{"kind":"compile_error","captures":{"file":"a.c"}}})")};
        rules.push_back(std::move(r));
    }
    return encode(rules);
}

// Built once during static initialization, before main, so every benchmark reads the same bytes
// and building them stays outside all timings.
const std::string text = document();

void skim(benchmark::State& state) {
    // Passing the result to DoNotOptimize keeps the skim from being dropped as unused.
    for (auto _ : state) benchmark::DoNotOptimize(check(text));
    // Every benchmark counts iterations times the document's size, so all four throughputs are
    // over the same bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
void decode_text(benchmark::State& state) {
    // The text path decodes straight from the bytes into the rules, with no intermediate value.
    for (auto _ : state) benchmark::DoNotOptimize(decode<std::vector<Rule>>(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// The buffered path times both steps each iteration: parse builds the whole value, then
// decode_value maps it into rules.
void decode_buffered(benchmark::State& state) {
    for (auto _ : state) {
        auto v = parse(text);
        benchmark::DoNotOptimize(decode_value<std::vector<Rule>>(*v));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
void write_text(benchmark::State& state) {
    // The rules are decoded once before the loop, so only encode is timed. The byte count still
    // uses text.size(), the document those rules came from.
    auto rules = *decode<std::vector<Rule>>(text);
    for (auto _ : state) benchmark::DoNotOptimize(encode(rules));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(skim);
BENCHMARK(decode_text);
BENCHMARK(decode_buffered);
BENCHMARK(write_text);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    cw::bench::TimesByName reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // reporter.ns holds each benchmark's time in ns by name, so a printed 2.00 means that path
    // took twice the skim's time.
    const double skim_ns = reporter.ns["skim"];
    std::printf("document_bytes: %zu\n", text.size());
    std::printf("buffered_over_skim: %.2f\n", reporter.ns["decode_buffered"] / skim_ns);
    std::printf("write_over_skim: %.2f\n", reporter.ns["write_text"] / skim_ns);
    std::printf("text_decode_over_skim: %.2f\n", reporter.ns["decode_text"] / skim_ns);
    return 0;
}
