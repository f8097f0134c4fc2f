// Differential tests of the line road: generated rule sets and output go through the real read pipeline
// (process and file reads), the per-line road and a real file watch, and every road must report exactly
// the events the reference gives (plain RE2 on each line's decoded text, a plain keyword scan), line
// number, offset and captures included.
//
// CW_ORACLE_CASES=N runs N generated cases (from CW_ORACLE_SEED, default 1) instead of the CI set;
// CW_ORACLE_ALL=1 generates the constructs of KNOWN_OPEN too (CW_ORACLE_OPEN=Name,... some of them);
// CW_ORACLE_REPORT=N prints up to N shrunk reproducers per test (default 3); CW_ORACLE_SHRINK=0 prints them
// as generated.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <bitset>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "oracle_cases.h"
#include "probe_fixtures.h"
#include "probes/file.h"
#include "probes/line_reader.h"
#include "sifters/line_scanner.h"
#include "sifters/rule_set.h"
#include "sifters/simd_check.h"

namespace cw::probes {
namespace {

using namespace testing::oracle_cases;

// Returns `fallback` when the variable is unset or empty; otherwise it parses base 10 with
// strtoull, so text with no leading digits reads as 0. For example, CW_ORACLE_SHRINK=0 and
// CW_ORACLE_SHRINK=off both turn shrinking off.
std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return fallback;
    return std::strtoull(value, nullptr, 10);
}

// The four roads each case is checked on. ProcessReads and FileReads replay the case's read split
// through the read pipeline. LineByLine and FileWatch are held to a reference run over one read of
// the case's newline-ended bytes.
enum class Road { ProcessReads, FileReads, LineByLine, FileWatch };

// Names a road in failure reports and in the per-road disagreement counts. The trailing empty
// return covers a value outside the enum.
std::string_view road_name(Road road) {
    switch (road) {
        case Road::ProcessReads:
            return "read pipeline, process streams";
        case Road::FileReads:
            return "read pipeline, file reads";
        case Road::LineByLine:
            return "per-line road (process_line)";
        case Road::FileWatch:
            return "file watch";
    }
    return "";
}

// The bytes of a file run that a watch delivers: every line ended by a newline.
std::string ended_lines(const std::string& bytes) {
    // Drops everything after the last newline, because a watch delivers only lines a newline ends.
    // For example, "a\nb" gives "a\n", and "abc" gives an empty string.
    const auto last = bytes.rfind('\n');
    return last == std::string::npos ? std::string() : bytes.substr(0, last + 1);
}

// Bypasses the read pipeline: each newline-ended line becomes its own frame and goes straight
// through process_line with one SifterSlot, so only the per-line matching is under test.
std::vector<oracle::Event> run_line_by_line(const std::shared_ptr<const sifters::CompiledRuleSet>& set,
                                            const std::string& bytes) {
    sifters::SifterSlot slot(set);
    oracle::Sink sink;
    ProbeNoise noise;
    FileProbeCounters counters;
    const auto probe = core::ProbeId::generate();
    const auto bucket = core::BucketId::generate();
    const std::string ended = ended_lines(bytes);
    for (const auto& line : oracle::split_lines(ended)) {
        // The raw line is cut to at most LINE_READ_MAX_BYTES before it is framed. Its line number
        // and byte offset come from split_lines, so the events carry the same pointers the
        // reference computes.
        const auto frame = make_frame(line.raw.substr(0, std::min(line.raw.size(), LINE_READ_MAX_BYTES)),
                                      line.number, line.offset, core::Stream::File, probe, 0);
        // The three suppression counters and events_emitted belong to a local FileProbeCounters
        // that is thrown away afterwards; only the events in the sink are compared.
        process_line(noise, frame, bucket, slot, sink,
                     {counters.frames_suppressed, counters.frames_suppressed_progress,
                      counters.frames_suppressed_dedupe},
                     counters.events_emitted);
    }
    return sink.events();
}

// Opens with O_APPEND on every call and loops over short writes until every byte is written. It
// returns false if the open fails or any write returns 0 or less. The descriptor is closed on both
// paths.
bool append_bytes(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = true;
    while (!bytes.empty() && ok) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        ok = n > 0;
        if (ok) bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ok;
}

// A real file watch of a file that grows by the case's reads; after each read the test waits until the
// watch has taken every line the file ends so far, so each poll sees one of the read boundaries.
std::expected<std::vector<oracle::Event>, std::string> run_file_watch(
    const std::shared_ptr<const sifters::CompiledRuleSet>& set, const Case& c) {
    testing::TempDir dir;
    const auto path = dir.path() / "watched.log";
    // Creates the file empty before the spawn, so a watch that starts at Beginning finds it in
    // place and reads from offset 0.
    std::ofstream(path, std::ios::binary).flush();
    testing::Runtime runtime;
    auto rings = std::make_shared<core::ContextRings>();
    auto sink = std::make_shared<oracle::Sink>();
    file::FileProbeOptions options;
    options.path = path;
    // A 1 ms poll keeps the wait after each append short; the wait below spins every 200 µs until
    // the watch catches up.
    options.poll_interval = std::chrono::milliseconds(1);
    options.bucket_id = core::BucketId::generate();
    options.start = file::FileStartPosition::Beginning;
    auto handle = file::spawn(runtime.io(), options, rings, std::make_shared<sifters::SifterSlot>(set), sink);
    if (!handle) return std::unexpected("the watch did not start: " + handle.error().display());
    // The File-kind run supplies the read sizes. The case's bytes are appended one read at a time
    // in that order.
    const auto run = pipeline_run(c, LineSource::Kind::File);
    const std::string& bytes = run.inputs[0].bytes;
    std::size_t written = 0;
    for (const auto& read : run.reads) {
        if (!append_bytes(path, std::string_view(bytes).substr(written, read.size)))
            return std::unexpected("could not write the watched file");
        written += read.size;
        // Counts the bytes up to the last newline written so far. For "ab\ncd\nef" with 7 bytes
        // written, the written text is "ab\ncd\ne", so ended is 6.
        const std::uint64_t ended = ended_lines(bytes.substr(0, written)).size();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Waits until the watch's byte counter reaches the ended bytes, so the next append cannot
        // land before the watch has read up to this boundary. After 30 s the wait gives up with an
        // error, which check reports as Differs.
        while (handle->counters()->snapshot().bytes_total < ended) {
            if (std::chrono::steady_clock::now() > deadline)
                return std::unexpected(fmt::format("the watch took {} of {} bytes within 30 s",
                                                   handle->counters()->snapshot().bytes_total, ended));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    // Cancels and waits before the sink is read; the exit result of the wait is ignored.
    handle->cancel();
    (void)handle->wait();
    return sink->events();
}

// The outcome of one case on one road. Only Refused and Differs count as failures; Skipped and
// KnownOpen leave a case out without failing it. `events` stays 0 for any verdict decided before
// the roads run.
struct Verdict {
    enum class Kind { Agree, Skipped, KnownOpen, Refused, Differs };
    Kind kind = Kind::Agree;
    std::string detail;
    std::size_t events = 0;  // the reference's events
    bool failed() const { return kind == Kind::Refused || kind == Kind::Differs; }
};

// A case's reference rules and the system's compiled set, or why the case is not run.
struct Prepared {
    std::vector<oracle::Rule> rules;
    std::shared_ptr<const sifters::CompiledRuleSet> set;
    // Set when the case is not run on any road; `set` is then left null and `rules` may be
    // partial.
    std::optional<Verdict> early;
};

// The reference rules are checked first: a reason from oracle::prepare skips the case. Next the
// system compiles the definitions. A refusal whose message says "exceeds size limit" is KnownOpen
// while LargeSet is not allowed; any other refusal, or that one once LargeSet is allowed, is
// Refused and fails.
Prepared prepare(const Case& c, const Allowed& allowed) {
    Prepared p;
    p.rules = reference_rules(c);
    if (auto refused = oracle::prepare(p.rules)) {
        p.early = Verdict{Verdict::Kind::Skipped, *refused};
        return p;
    }
    auto set = sifters::compile(definitions(c));
    if (!set) {
        const std::string error = set.error().display();
        // Tells the refusals apart by matching text in the error's display string.
        const bool large = error.find("exceeds size limit") != std::string::npos;
        p.early = Verdict{
            large && !allowed(Construct::LargeSet) ? Verdict::Kind::KnownOpen : Verdict::Kind::Refused,
            "the rule set was refused: " + error};
        return p;
    }
    p.set = *set;
    return p;
}

// An early verdict is returned unchanged for every road. On the read roads the reference and the
// system see the same pipeline_run, so both agree on stream kind, read boundaries and alignment.
Verdict check(const Case& c, const Prepared& p, Road road) {
    if (p.early) return *p.early;
    std::vector<oracle::Event> expected;
    std::vector<oracle::Event> reported;
    switch (road) {
        case Road::ProcessReads:
        case Road::FileReads: {
            const auto run =
                pipeline_run(c, road == Road::FileReads ? LineSource::Kind::File : LineSource::Kind::Process);
            expected = oracle::expected_events(p.rules, run);
            reported = oracle::run_pipeline(p.set, run);
            break;
        }
        case Road::LineByLine:
        case Road::FileWatch: {
            // The line roads compare against one File-stream read of the whole newline-ended text,
            // because neither road reproduces the case's read split.
            oracle::PipelineRun whole;
            whole.kind = LineSource::Kind::File;
            whole.inputs = {{core::Stream::File, ended_lines(c.bytes())}};
            whole.reads = {{0, whole.inputs[0].bytes.size(), 0}};
            expected = oracle::expected_events(p.rules, whole);
            if (road == Road::LineByLine) {
                reported = run_line_by_line(p.set, c.bytes());
            } else {
                auto watched = run_file_watch(p.set, c);
                // A watch that fails to start or times out becomes Differs, with the watch's
                // message as the detail and no event count.
                if (!watched) return {Verdict::Kind::Differs, watched.error()};
                reported = std::move(*watched);
            }
            break;
        }
    }
    // Vector equality: the same events in the same order, with kinds, line numbers, offsets and
    // captures all equal.
    if (expected == reported) return {Verdict::Kind::Agree, {}, expected.size()};
    return {Verdict::Kind::Differs, oracle::difference(expected, reported), expected.size()};
}

// Prepares and compiles again on every call; shrink and the hand-written cases use this form,
// where each candidate has its own rules.
Verdict check(const Case& c, Road road, const Allowed& allowed) {
    return check(c, prepare(c, allowed), road);
}

// Shrinks a failing case while it still fails on `road`: fewer rules, keywords, pattern tokens, lines,
// bytes and reads, failing the same way (a refused set stays refused). Bounded by a number of checks.
Case shrink(Case c, Road road, Verdict::Kind kind, const Allowed& allowed) {
    // The file watch gets a much smaller budget because each of its checks runs a real watch and
    // waits on its polls. Once the budget is spent, `fails` returns false, so no further candidate
    // is accepted.
    std::size_t budget = road == Road::FileWatch ? 150 : 2500;
    const auto fails = [&](const Case& candidate) {
        if (budget == 0) return false;
        --budget;
        // A candidate holding a rule that is not usable is rejected before it costs a check.
        for (const auto& rule : candidate.rules) {
            if (!usable(rule)) return false;
        }
        // The candidate must fail with the same verdict kind. A Refused case that shrinks into
        // Differs is therefore not accepted.
        return check(candidate, road, allowed).kind == kind;
    };
    const auto attempt = [&](Case candidate) {
        const std::size_t total = candidate.bytes().size();
        // Removing bytes can leave cuts at 0 or past the end; those are dropped. For example, with
        // total 10, cuts {0, 4, 12} become {4}.
        std::erase_if(candidate.cuts, [&](std::size_t cut) { return cut == 0 || cut >= total; });
        if (!fails(candidate)) return false;
        c = std::move(candidate);
        return true;
    };
    // Each pass tries every reduction in turn; passes repeat until one makes no progress or the
    // budget runs out.
    for (bool progress = true; progress && budget > 0;) {
        progress = false;
        // After a successful removal, --i revisits the same index, which now holds the next rule.
        // At i = 0 the unsigned wrap is undone by ++i. At least one rule is always kept.
        for (std::size_t i = 0; i < c.rules.size() && c.rules.size() > 1; ++i) {
            Case candidate = c;
            candidate.rules.erase(candidate.rules.begin() + static_cast<std::ptrdiff_t>(i));
            if (attempt(std::move(candidate))) progress = true, --i;
        }
        for (std::size_t r = 0; r < c.rules.size(); ++r) {
            for (std::size_t k = 0; k < c.rules[r].keywords.size() && c.rules[r].keywords.size() > 1; ++k) {
                Case candidate = c;
                candidate.rules[r].keywords.erase(candidate.rules[r].keywords.begin() +
                                                  static_cast<std::ptrdiff_t>(k));
                if (attempt(std::move(candidate))) progress = true, --k;
            }
            // The stream restriction and the redactions are dropped together, in a single attempt.
            if (c.rules[r].stream || !c.rules[r].redact.empty()) {
                Case candidate = c;
                candidate.rules[r].stream.reset();
                candidate.rules[r].redact.clear();
                if (attempt(std::move(candidate))) progress = true;
            }
            // Tokens one at a time, then a group's opener with its closer.
            for (std::size_t t = 0; t < c.rules[r].tokens.size() && c.rules[r].tokens.size() > 1; ++t) {
                Case candidate = c;
                auto& tokens = candidate.rules[r].tokens;
                tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(t));
                if (attempt(std::move(candidate))) {
                    progress = true, --t;
                    continue;
                }
                const auto& token = c.rules[r].tokens[t].rule;
                // Only a token that opens a group without closing it is paired. For example, "(?:"
                // is an opener, while "(x)" is already whole and is skipped.
                if (token.empty() || token[0] != '(' || token.back() == ')') continue;
                // `depth` counts nested openers, so the closer that pairs with token t is the
                // first ")" seen at depth 0.
                int depth = 0;
                for (std::size_t e = t + 1; e < c.rules[r].tokens.size(); ++e) {
                    const auto& other = c.rules[r].tokens[e].rule;
                    if (other == ")" && depth-- == 0) {
                        Case unwrapped = c;
                        auto& u = unwrapped.rules[r].tokens;
                        // The closer at e is erased before the opener at t; since e > t, index t
                        // still points at the opener.
                        u.erase(u.begin() + static_cast<std::ptrdiff_t>(e));
                        u.erase(u.begin() + static_cast<std::ptrdiff_t>(t));
                        if (attempt(std::move(unwrapped))) progress = true;
                        break;
                    }
                    if (!other.empty() && other[0] == '(' && other.back() != ')') ++depth;
                }
            }
        }
        for (std::size_t i = 0; i < c.lines.size() && c.lines.size() > 1; ++i) {
            Case candidate = c;
            candidate.lines.erase(candidate.lines.begin() + static_cast<std::ptrdiff_t>(i));
            if (attempt(std::move(candidate))) progress = true, --i;
        }
        if (!c.cuts.empty()) {
            Case candidate = c;
            candidate.cuts.clear();
            if (attempt(std::move(candidate))) progress = true;
            for (std::size_t i = 0; i < c.cuts.size(); ++i) {
                Case fewer = c;
                fewer.cuts.erase(fewer.cuts.begin() + static_cast<std::ptrdiff_t>(i));
                if (attempt(std::move(fewer))) progress = true, --i;
            }
        }
        // Tries the single alignment 0 in place of the case's buffer alignments.
        if (c.aligns != std::vector<std::size_t>{0}) {
            Case candidate = c;
            candidate.aligns = {0};
            if (attempt(std::move(candidate))) progress = true;
        }
        // Tries the default context ring, with frames and bytes both set back to their maximums.
        if (c.ring_frames != core::CONTEXT_RING_MAX_FRAMES) {
            Case candidate = c;
            candidate.ring_frames = core::CONTEXT_RING_MAX_FRAMES;
            candidate.ring_bytes = core::CONTEXT_RING_MAX_BYTES;
            if (attempt(std::move(candidate))) progress = true;
        }
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            if (c.lines[i].stderr_stream) {
                Case candidate = c;
                candidate.lines[i].stderr_stream = false;
                if (attempt(std::move(candidate))) progress = true;
            }
            // Bytes of the line's text, in halving chunks; the line end stays.
            for (std::size_t size = std::max<std::size_t>(1, c.lines[i].bytes.size() / 2); size >= 1;
                 size /= 2) {
                const bool fine = c.lines[i].bytes.size() <= 200;
                if (size == 1 && !fine) break;
                for (std::size_t at = 0; at < c.lines[i].bytes.size();) {
                    std::string& bytes = c.lines[i].bytes;
                    // keep_end leaves out a final newline, so a removal never takes the line's
                    // end.
                    const std::size_t keep_end = bytes.ends_with("\n") ? bytes.size() - 1 : bytes.size();
                    if (at >= keep_end) break;
                    Case candidate = c;
                    candidate.lines[i].bytes.erase(at, std::min(size, keep_end - at));
                    // On success `at` stays put, because the following bytes have shifted into
                    // place; on failure the scan moves on by one chunk.
                    if (attempt(std::move(candidate))) {
                        progress = true;
                    } else {
                        at += size;
                    }
                }
                if (size == 1) break;
            }
            // Collapses each run of carriage returns before the newline, one at a time: "x\r\r\n"
            // becomes "x\r\n" and then "x\n". All of this is tried as one attempt.
            if (c.lines[i].bytes.ends_with("\r\n")) {
                Case candidate = c;
                auto& bytes = candidate.lines[i].bytes;
                while (bytes.ends_with("\r\n")) bytes.erase(bytes.size() - 2, 1);
                if (attempt(std::move(candidate))) progress = true;
            }
        }
    }
    return c;
}

// The rerun hint names the case's seed with CW_ORACLE_CASES=1. It adds CW_ORACLE_ALL=1 whenever
// KNOWN_OPEN is not empty.
std::string report(const Case& c, Road road, const std::string& failure) {
    return fmt::format(
        "The {} disagrees with the reference on case {} (rerun: CW_ORACLE_SEED={} CW_ORACLE_CASES=1{}).\n"
        "Case:\n{}Differences (expected by the reference vs reported):\n{}",
        road_name(road), c.seed, c.seed, KNOWN_OPEN.empty() ? "" : " CW_ORACLE_ALL=1", describe_case(c),
        failure);
}

// Runs the generated cases on `roads` (the file watch on every `watch_every`-th case only) and fails
// with shrunk reproducers for the first cases that disagree, one per set of shrunk rules.
void run_generated(std::initializer_list<Road> roads, std::uint64_t ci_cases, std::uint64_t watch_every = 1) {
    const std::uint64_t first = env_number("CW_ORACLE_SEED", 1);
    const std::uint64_t cases = env_number("CW_ORACLE_CASES", ci_cases);
    const std::uint64_t reports = env_number("CW_ORACLE_REPORT", 3);
    const Allowed allowed = Allowed::from_environment();
    CaseGenerator generator(allowed);
    std::map<Road, std::uint64_t> failed;
    std::uint64_t skipped = 0;
    std::uint64_t known_open = 0;
    std::uint64_t reported = 0;
    std::uint64_t events = 0;
    std::uint64_t lines = 0;
    std::set<std::string> seen;
    // Each alignment, taken mod 64, sets one bit. This is checked only when a read road ran and at
    // least 200 cases were generated.
    std::bitset<64> aligns_read;  // the buffer alignments the read roads were given
    const bool reads = std::any_of(roads.begin(), roads.end(), [](Road r) { return r != Road::FileWatch; });
    for (std::uint64_t seed = first; seed < first + cases; ++seed) {
        // With watch_every 4 and seeds 1 to 480, the seeds divisible by 4 are watched: 120 cases.
        // When FileWatch is the only road, an unwatched seed is not even generated.
        const bool watched = seed % watch_every == 0;
        if (!watched && std::all_of(roads.begin(), roads.end(), [](Road r) { return r == Road::FileWatch; }))
            continue;
        const Case c = generator.generate(seed);
        // Prepared once per case and shared across its roads, so each road checks against the same
        // compiled set.
        const Prepared prepared = prepare(c, allowed);
        lines += c.lines.size();
        if (reads) {
            for (const std::size_t align : c.aligns) aligns_read.set(align % aligns_read.size());
        }
        for (const Road road : roads) {
            if (road == Road::FileWatch && !watched) continue;
            const Verdict verdict = check(c, prepared, road);
            events += verdict.events;
            if (verdict.kind == Verdict::Kind::Skipped) ++skipped;
            if (verdict.kind == Verdict::Kind::KnownOpen) ++known_open;
            if (!verdict.failed()) {
                // An early verdict is the same on every road, so it is counted once and the
                // remaining roads are skipped.
                if (prepared.early) break;
                continue;
            }
            ++failed[road];
            // Once `reports` reproducers have been printed, further failures are only counted.
            if (reported >= reports) {
                if (prepared.early) break;
                continue;
            }
            const Case small =
                env_number("CW_ORACLE_SHRINK", 1) != 0 ? shrink(c, road, verdict.kind, allowed) : c;
            // Keys each reproducer by road and by its shrunk rules, joined with the ASCII unit and
            // record separators. The same shrunk rules failing again on the same road are not
            // reported twice.
            std::string rules;
            for (const auto& rule : small.rules)
                rules += rule_text(rule.tokens) + "\x1f" +
                         fmt::format("{}", fmt::join(rule.keywords, "\x1f")) + "\x1e";
            if (!seen.insert(fmt::format("{}|{}", static_cast<int>(road), rules)).second) continue;
            ++reported;
            // Runs the shrunk case again, because shrink returns only the case and the report
            // needs that case's own differences.
            ADD_FAILURE() << report(small, road, check(small, road, allowed).detail);
            if (prepared.early) break;
        }
    }
    for (const auto& [road, count] : failed)
        ADD_FAILURE() << fmt::format("{}: {} of {} cases disagree", road_name(road), count, cases);
    std::printf("%llu lines, %llu events expected over the roads\n", static_cast<unsigned long long>(lines),
                static_cast<unsigned long long>(events));
    if (known_open > 0)
        std::printf("%llu cases left out: their rule sets hit a known open refusal\n",
                    static_cast<unsigned long long>(known_open));
    // Fewer than one case in 20, plus one, may be skipped; for 600 cases that means at most 30.
    EXPECT_LT(skipped, cases / 20 + 1) << "cases the reference could not run";
    if (reads && cases >= 200) {
        EXPECT_TRUE(aligns_read.all()) << aligns_read.count() << " of 64 buffer alignments read";
    }
}

// The reference itself: the line model of the rules document and the keyword scan's standard semantics.
TEST(PipelineOracle, ReferenceReadsLinesAsTheRulesSay) {
    // Pairs of a raw line with its expected decoded text. Trailing carriage returns are stripped
    // while one mid-line is kept. Invalid bytes become U+FFFD as the notes on each pair say, and
    // valid UTF-8 passes through unchanged.
    const std::pair<std::string_view, std::string_view> texts[] = {
        {"plain", "plain"},
        {"crlf\r", "crlf"},
        {"two\r\r", "two"},
        {"mid\rline", "mid\rline"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82"
         "A",
         "\xEF\xBF\xBD"
         "A"},                                                     // a cut-short sequence is one U+FFFD
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is three
        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const auto& [raw, text] : texts) EXPECT_EQ(oracle::line_text(raw), text) << oracle::escaped(raw);
    // The line is 8,193 bytes. The two-byte character would end past 8,192 bytes, so the decoded
    // text stops before it instead of splitting it.
    const std::string wide = std::string(8191, 'x') + "\xC3\xA9";
    EXPECT_EQ(oracle::line_text(wide),
              std::string(8191, 'x'));  // cut before a character that would cross 8,192

    // Rule i raises events of kind "r<i>"; `fired` lists the kind with its keyword capture.
    struct KeywordCase {
        std::vector<std::vector<std::string>> rules;
        std::string_view line;
        std::vector<std::pair<std::string, std::string>> fired;  // event kind, keyword
    };
    // These expectations require one event per line: the keyword that ends first wins, the longest
    // at that place, the lower rule on a tie, and matching is case-sensitive. For example, "bc"
    // ends at 3 before "abcd" at 4, so r1 fires.
    const KeywordCase keyword_cases[] = {
        {{{"error", "fail"}}, "fail then error", {{"r0", "fail"}}},
        {{{"error"}, {"error:"}}, "error: x", {{"r0", "error"}}},
        {{{"abcd"}, {"bc"}}, "abcd", {{"r1", "bc"}}},
        {{{"error"}, {"error"}}, "error", {{"r0", "error"}}},
        {{{"error"}}, "ERROR", {}},
        {{{"b"}, {"ab"}}, "ab", {{"r1", "ab"}}},  // the longest keyword ending at a place is reported
    };
    for (const auto& k : keyword_cases) {
        std::vector<oracle::Rule> rules;
        for (std::size_t i = 0; i < k.rules.size(); ++i) {
            RuleSpec spec;
            spec.keyword = true;
            spec.keywords = k.rules[i];
            rules.push_back({definition_of(spec, i), {}, nullptr});
        }
        std::vector<oracle::Event> events;
        oracle::expect_line(rules, core::Stream::Stdout, 1, std::nullopt, k.line, events);
        std::vector<std::pair<std::string, std::string>> fired;
        for (const auto& e : events) {
            for (const auto& [name, value] : e.captures)
                if (name == "keyword") fired.emplace_back(e.kind, value);
        }
        EXPECT_EQ(fired, k.fired) << k.line;
    }
}

// Hand-written cases of lines that were lost, or must not be, through every road. A case of a construct
// on the known-open list is left out with it.
TEST(PipelineOracle, HandWrittenCasesThroughEveryRoad) {
    // `running` is the pattern form handed on as the token's second text, for example \p{Nd} where
    // the rule says \d; when empty, `text` is used for both.
    struct HandRule {
        bool keyword = false;
        std::vector<std::string> keywords;
        std::string text;
        std::string running;  ///< empty: as `text`
        std::optional<core::Stream> stream;
    };
    struct HandCase {
        std::string_view name;
        std::optional<Construct> construct;  ///< the construct the case stands for, if it is one
        std::vector<HandRule> rules;
        std::vector<LineSpec> lines;
    };
    const auto regex = [](std::string text, std::string running = {}) {
        return HandRule{false, {}, std::move(text), std::move(running), std::nullopt};
    };
    const auto keyword = [](std::string word, std::optional<core::Stream> stream = std::nullopt) {
        return HandRule{true, {std::move(word)}, {}, {}, stream};
    };
    // Builds a stdout line ending in a newline; the {"abc\n", true} entry below is a line on
    // stderr.
    const auto out = [](std::string text) { return LineSpec{std::move(text) + "\n", false}; };
    const std::string digit = std::string("\\p{Nd}");
    const std::string size_rule =
        "^(?P<size>[0-9.]+[KMGT]?)[" + std::string(SPACE) + "]+(?P<path>[^" + std::string(SPACE) + "].*)$";
    const std::vector<HandCase> cases = {
        {"an anchored branch beside quoted metacharacters",
         Construct::QuoteInAnchoredPattern,
         {regex("^\\Q(\\E|[0-9]"), regex("^\\Qx)\\E|0")},
         {out(" 5"), out("x5"), out("("), out("5"), out("(0")}},
        {"an anchored branch beside a quoted bracket",
         Construct::QuoteInAnchoredPattern,
         {regex("^\\Q[\\E|\\d", "^\\Q[\\E|" + digit)},
         {out(" 5"), out("5")}},
        {"a quantified start anchor",
         Construct::QuantifiedAnchor,
         {regex("^?\\d", "^?" + digit), regex("^*\\d", "^*" + digit), regex("^{0}\\d", "^{0}" + digit),
          regex("^{0}[A-Z[:upper:]]")},
         {out(" 5"), out("aZ")}},
        {"an empty match guarded by a word boundary",
         Construct::EmptyBoundaryMatch,
         {regex("^\\bx?"), regex("^\\b(?P<level>ERROR|WARN)?"), regex("^k??\\b")},
         {out("stop"), out("make: all"), out("p")}},
        {"a named-group opener as quoted text",
         Construct::QuoteNamedGroup,
         {regex("\\Q(?<n>x)\\E")},
         {out("(?<n>x)"), out("(?P<n>x)")}},
        {"caseless k and s beyond ASCII",
         Construct::FoldBeyondAscii,
         {regex("(?i)kelvin"), regex("\\x{212A}elvin"), regex("(?i)stop")},
         {out("\u212Aelvin"), out("\u017Ftop")}},
        {"case-sensitive U+017F and U+212A in a pattern",
         Construct::FoldBeyondAscii,
         {regex("[\u017F-]\\Qa|b"), regex("\\x{212A}b\\.")},
         {out("\u017Fa|b"), out("\u212Ab.")}},
        {"U+FFFD in a rule, invalid bytes in the line",
         Construct::Replacement,
         {keyword("\uFFFD"), regex("\\x{FFFD}"), regex("a\\x{FFFD}b")},
         {out("a\xFF"
              "b"),
          out("\x80")}},
        {"a broad Unicode class in a set", Construct::LargeSet, {regex("\\pL")}, {out("x")}},
        {"a keyword of another stream hides nothing",
         std::nullopt,
         {keyword("ab", core::Stream::Stderr), keyword("bc", core::Stream::Stdout)},
         {out("abc"), {"abc\n", true}}},
        {"rules anchored at the line start that hold no literal",
         std::nullopt,
         {regex("^(?P<size>[0-9.]+[KMGT]?)\\s+(?P<path>\\S.*)$", size_rule), regex("^[A-Z][a-z]+[0-9]+"),
          regex("^(?:[xy]z|[0-9]{3})")},
         {out("4.0K\t./build"), out("12:00:01 not a size"), out("2026-12-17T10:00:00Z x"), out("Abc123"),
          out("abc"), out("yz"), out("100M  /var/log"), out("123"), out("12"), out("5K caf\u00E9"),
          out("Caf\u00E99")}},
        {"rules anchored at the line start that hold no literal, among bytes that are not UTF-8",
         std::nullopt,
         {regex("^(?P<size>[0-9.]+[KMGT]?)\\s+(?P<path>\\S.*)$", size_rule), regex("^[A-Z][a-z]+[0-9]+"),
          regex("^(?:[xy]z|[0-9]{3})")},
         {out("4.0K\t./build"), out("12:00:01 not a size"),
          out("\xFF"
              "4K x"),
          out("4K \xFF"), out("Abc123\xFE"), out("yz"), out("123")}},
        {"named groups both ways, Unicode classes",
         std::nullopt,
         {regex("^(?P<level>ERROR|WARN)(?<code>\\[E\\d+\\])?: (?<msg>\\w+)$",
                "^(?P<level>ERROR|WARN)(?P<code>\\[E" + digit + "+\\])?: (?P<msg>[" + std::string(WORD) +
                    "]+)$")},
         {out("ERROR[E0308]: caf\u00E9"), out("WARN: \u0663x"), out("ERROR: two words")}},
    };
    const Allowed allowed = Allowed::from_environment();
    for (const auto& hand : cases) {
        // A case whose construct is not allowed is left out entirely, on every road.
        if (hand.construct && !allowed(*hand.construct)) continue;
        Case c;
        for (const auto& rule : hand.rules) {
            RuleSpec spec;
            spec.keyword = rule.keyword;
            spec.keywords = rule.keywords;
            if (!rule.keyword)
                spec.tokens = {Token{rule.text, rule.running.empty() ? rule.text : rule.running}};
            spec.stream = rule.stream;
            c.rules.push_back(std::move(spec));
        }
        c.lines = hand.lines;
        // Every hand-written case runs on all four roads, the real file watch included.
        for (const Road road : {Road::ProcessReads, Road::FileReads, Road::LineByLine, Road::FileWatch}) {
            const Verdict verdict = check(c, road, allowed);
            EXPECT_FALSE(verdict.failed()) << hand.name << ", " << road_name(road) << ":\n"
                                           << describe_case(c) << verdict.detail;
        }
    }
}

// The generated rules reach the scan of rule patterns, not only the literal scan it falls back to: most
// regex rules of the first CI cases are taken by it (the others can match the empty text, or put anchors
// where nothing can match, which the engine refuses), and each construct that a scan pattern must read
// right is in rules it takes.
// The generated cases hold the literal finder to the reference too: enough of their rule sets scan a read
// for their literals with it, where this CPU runs its vector code and the start-up check passed it.
TEST(PipelineOracle, GeneratedRuleSetsReachTheLiteralFinder) {
    // Skipped when only the scalar path exists or the start-up check did not pass the finder,
    // since no set would use it here.
    if (sifters::LiteralFinder::best_path() == sifters::LiteralFinder::Path::Scalar ||
        !sifters::simd_check().finder_sound())
        GTEST_SKIP() << "the literal finder does not run here";
    const Allowed allowed = Allowed::from_environment();
    CaseGenerator generator(allowed);
    std::size_t sets = 0;
    std::size_t by_finder = 0;
    for (std::uint64_t seed = 1; seed <= 300; ++seed) {
        auto set = sifters::compile(definitions(generator.generate(seed)));
        if (!set) continue;
        ++sets;
        // A set counts once if the scanner of either stream carries a literal finder.
        for (const core::Stream stream : {core::Stream::Stdout, core::Stream::Stderr}) {
            const sifters::LineScanner* scanner = (*set)->line_scanner(stream);
            if (scanner != nullptr && scanner->literal_finder() != nullptr) {
                ++by_finder;
                break;
            }
        }
    }
    // More than one compiled set in 20 must use the finder; with 280 sets, at least 15.
    EXPECT_GT(by_finder * 20, sets) << by_finder << " of " << sets << " rule sets";
}

TEST(PipelineOracle, GeneratedRulesReachThePatternScan) {
    const Allowed allowed = Allowed::from_environment();
    CaseGenerator generator(allowed);
    std::size_t regex_rules = 0;
    std::size_t taken = 0;
    std::array<std::size_t, static_cast<std::size_t>(Construct::Count)> taken_with{};
    for (std::uint64_t seed = 1; seed <= 300; ++seed) {
        const Case c = generator.generate(seed);
        for (std::size_t i = 0; i < c.rules.size(); ++i) {
            if (c.rules[i].keyword) continue;
            // Each regex rule is compiled alone, so pattern_rules() == 1 shows that this very rule
            // was taken by the pattern scan.
            auto set = sifters::compile(std::vector{definition_of(c.rules[i], i)});
            if (!set) continue;
            ++regex_rules;
            const sifters::LineScanner* scanner =
                (*set)->line_scanner(c.rules[i].stream.value_or(core::Stream::Stdout));
            if (scanner == nullptr || scanner->pattern_rules() != 1) continue;
            ++taken;
            for (std::size_t k = 0; k < taken_with.size(); ++k)
                taken_with[k] += c.rules[i].constructs.test(k) ? 1 : 0;
        }
    }
    // More than half of the regex rules that compile must be taken by the pattern scan.
    EXPECT_GT(taken * 2, regex_rules) << taken << " of " << regex_rules << " regex rules";
    for (const Construct construct : {Construct::Escape,
                                      Construct::Quote,
                                      Construct::QuoteOpen,
                                      Construct::Class,
                                      Construct::PosixClass,
                                      Construct::ClassBracketFirst,
                                      Construct::PerlClass,
                                      Construct::UnicodeProperty,
                                      Construct::HexEscape,
                                      Construct::Dot,
                                      Construct::Anchor,
                                      Construct::WordBoundary,
                                      Construct::QuantifiedAnchor,
                                      Construct::Quantifier,
                                      Construct::Group,
                                      Construct::NamedGroup,
                                      Construct::AngleNamedGroup,
                                      Construct::FlagGroup,
                                      Construct::FlagSet,
                                      Construct::Alternation,
                                      Construct::NonAscii,
                                      Construct::FoldBeyondAscii,
                                      Construct::Replacement}) {
        if (!allowed(construct)) continue;
        // Each listed construct that is allowed must appear in more than three of the rules the
        // scan took.
        EXPECT_GT(taken_with[static_cast<std::size_t>(construct)], 3u)
            << CONSTRUCT_NAMES[static_cast<std::size_t>(construct)];
    }
}

TEST(PipelineOracle, GeneratedCasesThroughTheReadPipelineAndThePerLineRoad) {
    // 600 generated cases in CI, each on the three non-watch roads.
    run_generated({Road::ProcessReads, Road::FileReads, Road::LineByLine}, 600);
}

TEST(PipelineOracle, GeneratedCasesThroughAFileWatch) {
    // 480 seeds with every fourth one watched gives 120 real file watches.
    run_generated({Road::FileWatch}, 480, 4);
}

}  // namespace
}  // namespace cw::probes
