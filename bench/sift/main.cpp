// The roads a line takes in production, with the built-in packs, over two 200 MB logs made two ways: the
// generated make/gcc/cargo-like log of before ("synthetic"), and ordinary build-and-test output
// ("build_test": runs of real tool lines, kept in build-and-test.corpus by capture-corpus, among timestamped
// service lines). For each log, in six interleaved rounds with the load beside each, against grep -E -c with
// the same patterns:
//  - the read pipeline as a file watch runs it, in this process, ÷ grep -E -c FILE;
//  - a file watch of the log through the real daemon ÷ grep -E -c FILE;
//  - the log as a command's output (`cat FILE` as a job) ÷ cat FILE | grep -E -c;
//  - a chatty job (this program printing the log a line at a time through stdio, until it exits) ÷ the same
//    writer | grep -E -c, with the CPU time of both beside it and the ratio the job would reach if its CPU
//    time kept both of its CPUs busy throughout.
// The references run on two CPUs of their own (grep over a file on the first), the daemon, its store and its
// jobs on two others; the two pairs change places from one round to the next. Then a child writing
// 10,000,000 short lines through a process probe into a bucket. Prints "name: value" lines; the headline,
// the lowest of the ratios, last. "--no-process" skips the process probe part, "--no-daemon" the daemon's
// roads. For instruction counts (bench/sift/run): "--write-log PATH BYTES" and "--write-build-test-log PATH
// BYTES" write the first BYTES of each log, "--pipeline PATH [ROUNDS]" runs the pipeline once over a file
// (and ROUNDS more times, timed, for a profiler) and "--grep-command PATH" prints the grep command of the
// comparison; "--first-stage PATH ROUNDS" times the pattern scan's first stage alone against the SIMD
// library's, in ROUNDS interleaved rounds. For a profiler: "--road watch|command|chatty PATH ROUNDS" starts
// the daemon on the daemon's CPUs, prints its pid, waits for a line on stdin, then times that one road over
// the file ROUNDS times, and stops the daemon at a second line.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/bucket.h"
#include "core/context.h"
#include "core/rule_json.h"
#include "core/rule_pack.h"
#include "json/entry_points.h"
#include "probes/line_reader.h"
#include "probes/pipeline.h"
#include "probes/process.h"
#include "proc_cpu.h"
#include "sifters/line_scanner.h"
#include "sifters/rule_set.h"

#ifndef CW_DAEMON_BINARY
#define CW_DAEMON_BINARY ""
#endif

extern char** environ;

namespace {

using namespace cw;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t LOG_BYTES = 200ull * 1000 * 1000;
constexpr std::uint64_t CHILD_LINES = 10'000'000;
constexpr int ROUNDS = 6;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Every rule of the built-in packs, active and for every stream, so that it sees what grep sees.
std::vector<core::RuleDefinition> pack_rules() {
    std::vector<core::RuleDefinition> rules;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(CW_SOURCE_DIR) + "/src/store/rules")) {
        if (entry.path().extension() != ".json") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        auto pack = core::read_rule_pack(text.str());
        if (!pack) {
            fmt::print(stderr, "bench_sift: cannot read {}\n", entry.path().string());
            std::exit(1);
        }
        for (auto rule : pack->rules) {
            rule.status = core::RuleStatus::Active;
            rule.stream.reset();
            rules.push_back(std::move(rule));
        }
    }
    return rules;
}

// The same rule in grep's extended syntax.
std::string to_ere(const std::string& pattern) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern.compare(i, 4, "(?P<") == 0) {
            i = pattern.find('>', i);
            out += '(';
        } else if (pattern.compare(i, 3, "(?:") == 0) {
            i += 2;
            out += '(';
        } else if (pattern.compare(i, 2, "\\d") == 0) {
            ++i;
            out += "[0-9]";
        } else if (pattern.compare(i, 5, "[^\\s]") == 0) {
            i += 4;
            out += "[^[:space:]]";
        } else {
            out += pattern[i];
        }
    }
    return out;
}

std::string ere_literal(const std::string& keyword) {
    std::string out;
    for (char c : keyword) {
        if (std::string_view(".[]()*+?{}|^$\\").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A make/gcc/cargo-like log; about one line in a hundred is something a rule reports.
std::uint64_t write_log(const std::string& path, std::uint64_t log_bytes = LOG_BYTES) {
    static const char* matching[] = {
        "src/net/socket.c:41:10: fatal error: openssl/ssl.h: No such file or directory",
        "/usr/bin/ld: main.o: in function `main': main.c:(.text+0x1f): undefined reference to `sock_open'",
        "make[2]: *** [Makefile:812: src/net/socket.o] Error 1",
        "error[E0308]: mismatched types",
        "warning: unused variable: `count`",
        "npm ERR! code ELIFECYCLE",
        "bash: ./configure: Permission denied",
        "E: Unable to locate package libfoo-dev",
        "thread 'main' panicked at src/main.rs:12:5:",
    };
    static const char* ordinary[] = {
        "  CC       src/core/object_%06u.o",
        "[ 42%%] Building CXX object src/core/CMakeFiles/core.dir/module_%06u.cpp.o",
        "g++ -std=c++20 -O2 -Wall -Wextra -Isrc -c src/lib/unit_%06u.cpp -o build/unit.o",
        "   Compiling serde_derive v1.0.%u",
        "checking for pthread_create in -lpthread... yes (%u)",
        "make[1]: Entering directory '/home/build/project/sub_%u'",
    };
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) std::exit(1);
    std::setvbuf(out, nullptr, _IOFBF, 1 << 20);
    std::uint64_t written = 0;
    std::uint64_t lines = 0;
    std::uint32_t state = 12345;
    char line[256];
    while (written < log_bytes) {
        state = state * 1664525u + 1013904223u;
        int length = 0;
        if ((state >> 8) % 100 == 0) {
            length = std::snprintf(line, sizeof line, "%s\n", matching[(state >> 16) % std::size(matching)]);
        } else {
            const char* format = ordinary[(state >> 16) % std::size(ordinary)];
            length = std::snprintf(line, sizeof line, format, lines % 1000000);
            line[length++] = '\n';
        }
        std::fwrite(line, 1, static_cast<std::size_t>(length), out);
        written += static_cast<std::uint64_t>(length);
        ++lines;
    }
    std::fclose(out);
    return lines;
}

// The blocks of build-and-test.corpus: what real tools printed, one block a run ("## NAME" heads each).
std::vector<std::vector<std::string>> corpus_blocks() {
    const std::string path = std::string(CW_SOURCE_DIR) + "/bench/sift/build-and-test.corpus";
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fmt::print(stderr, "bench_sift: cannot read {}\n", path);
        std::exit(1);
    }
    std::vector<std::vector<std::string>> blocks;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("## ")) {
            blocks.emplace_back();
        } else if (!blocks.empty()) {
            blocks.back().push_back(line);
        }
    }
    std::erase_if(blocks, [](const auto& block) { return block.empty(); });
    return blocks;
}

// Ordinary build-and-test output, made another way than `write_log`: runs of real tool lines (3 to 40
// consecutive lines of one block of the corpus: compiler and linker messages, CMake and make progress with
// its Entering/Leaving directory lines, ninja, ctest, a test runner, cargo, npm, df, du) among bursts of
// timestamped service lines in five common forms, as a CI job's log interleaves them. The runs are one line
// in seven; about one line in a hundred is one the built-in packs report.
std::uint64_t write_build_test_log(const std::string& path, std::uint64_t log_bytes = LOG_BYTES) {
    const auto blocks = corpus_blocks();
    static const char* services[] = {"api", "scheduler", "artifact-cache", "runner", "metrics"};
    static const char* verbs[] = {"GET", "POST", "PUT", "GET", "GET"};
    static const char* routes[] = {"/v1/jobs/", "/v1/artifacts/", "/healthz?probe=", "/v1/runs/",
                                   "/v1/logs/"};
    static const char* levels[] = {"INFO", "INFO", "DEBUG", "WARN", "INFO"};
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) std::exit(1);
    std::setvbuf(out, nullptr, _IOFBF, 1 << 20);
    std::mt19937_64 random(20261217);
    const auto pick = [&](std::uint64_t n) { return static_cast<std::size_t>(random() % n); };
    std::uint64_t written = 0;
    std::uint64_t lines = 0;
    std::uint64_t clock_ms = 1'797'000'000'000ull;  // the log's own clock, from December 2026 on
    char line[512];
    const auto put = [&](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), out);
        std::fputc('\n', out);
        written += text.size() + 1;
        ++lines;
    };
    while (written < log_bytes) {
        if (pick(7) == 0) {
            const auto& block = blocks[pick(blocks.size())];
            const std::size_t first = pick(block.size());
            const std::size_t run = std::min<std::size_t>(block.size() - first, 3 + pick(38));
            for (std::size_t i = first; i < first + run && written < log_bytes; ++i) put(block[i]);
            continue;
        }
        for (std::size_t burst = 1 + pick(30); burst > 0 && written < log_bytes; --burst) {
            clock_ms += pick(40);
            const std::time_t seconds = static_cast<std::time_t>(clock_ms / 1000);
            std::tm utc{};
            gmtime_r(&seconds, &utc);
            const unsigned ms = static_cast<unsigned>(clock_ms % 1000);
            const std::size_t service = pick(std::size(services));
            const unsigned id = static_cast<unsigned>(random() % 100000);
            int length = 0;
            switch (pick(5)) {
                case 0:
                    length = std::snprintf(
                        line, sizeof line,
                        "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ %s  %s[%u]: %s %s%u %d %u.%ums",
                        utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                        ms, levels[pick(5)], services[service], 1000 + static_cast<unsigned>(service),
                        verbs[pick(5)], routes[pick(5)], id, pick(9) == 0 ? 404 : 200,
                        static_cast<unsigned>(pick(90)), static_cast<unsigned>(pick(10)));
                    break;
                case 1:
                    length =
                        std::snprintf(line, sizeof line,
                                      "[%04d-%02d-%02d %02d:%02d:%02d,%03u] %s %s.queue: picked job %u "
                                      "(attempt %u, %u waiting)",
                                      utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                                      utc.tm_min, utc.tm_sec, ms, levels[pick(5)], services[service], id,
                                      1 + static_cast<unsigned>(pick(3)), static_cast<unsigned>(pick(200)));
                    break;
                case 2:
                    length = std::snprintf(line, sizeof line,
                                           "%02d:%02d:%02d.%03u %s cache %s key=artifact/%u size=%u.%uKB",
                                           utc.tm_hour, utc.tm_min, utc.tm_sec, ms, levels[pick(5)],
                                           pick(4) == 0 ? "miss" : "hit", id,
                                           static_cast<unsigned>(pick(900)), static_cast<unsigned>(pick(10)));
                    break;
                case 3:
                    length = std::snprintf(line, sizeof line,
                                           "I%02d%02d %02d:%02d:%02d.%03u%03u %6u %s.cc:%u] handled request "
                                           "id=%u in %ums",
                                           utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                                           ms, static_cast<unsigned>(pick(1000)),
                                           2000 + static_cast<unsigned>(service), services[service],
                                           100 + static_cast<unsigned>(pick(400)), id,
                                           static_cast<unsigned>(pick(50)));
                    break;
                default: {
                    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
                    length = std::snprintf(
                        line, sizeof line, "%s %2d %02d:%02d:%02d build-host %s[%u]: session %u: %s",
                        months[utc.tm_mon], utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                        services[service], 3000 + static_cast<unsigned>(service), id,
                        pick(3) == 0 ? "heartbeat ok" : "state synced to disk");
                    break;
                }
            }
            put(std::string_view(line, static_cast<std::size_t>(std::max(length, 0))));
        }
    }
    std::fclose(out);
    return lines;
}

// The chatty writer: the log printed a line at a time through stdio, as a program that reports as it goes
// does (into a pipe its writes are of stdio's buffer, 4 KiB).
int print_lines(const char* path) {
    std::FILE* in = std::fopen(path, "rb");
    if (in == nullptr) return 1;
    char* line = nullptr;
    std::size_t capacity = 0;
    for (ssize_t n; (n = ::getline(&line, &capacity, in)) > 0;) {
        if (std::fwrite(line, 1, static_cast<std::size_t>(n), stdout) != static_cast<std::size_t>(n))
            return 1;
    }
    std::free(line);
    std::fclose(in);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// FNV-1a over the fields of every event that say what matched (kind, summary, line, offset, count,
// severity, captures), so that two pipelines can be shown to report the same.
struct EventDigest {
    std::uint64_t value = 1469598103934665603ull;
    void add(std::string_view text) {
        for (const unsigned char c : text) {
            value ^= c;
            value *= 1099511628211ull;
        }
        value ^= 0xff;
        value *= 1099511628211ull;
    }
    void add(const core::PendingEvent& event) {
        add(event.kind);
        add(event.summary);
        add(event.pointer && event.pointer->line ? std::to_string(*event.pointer->line) : "-");
        add(event.pointer && event.pointer->byte_start ? std::to_string(*event.pointer->byte_start) : "-");
        add(std::to_string(event.count));
        add(core::severity_name(event.severity));
        if (event.captures) {
            for (const auto& [name, value] : *event.captures) {
                add(name);
                add(value);
            }
        }
    }
};

class NullSink : public probes::ProbeSink {
  public:
    std::optional<std::uint64_t> append(core::PendingEvent event) override {
        const std::uint64_t line = event.pointer && event.pointer->line ? *event.pointer->line : 0;
        if (line != last_line_) ++lines_with_events;
        last_line_ = line;
        digest.add(event);
        return ++seq_;
    }
    probes::PatchOutcome patch(const core::BucketId&, const sifters::NoisePatch&) override {
        ++patches;
        return probes::PatchOutcome::Applied;
    }

    EventDigest digest;
    std::uint64_t patches = 0;
    std::uint64_t lines_with_events = 0;  ///< lines that stored an event (repeats folded away do not)

  private:
    std::uint64_t seq_ = 0;
    std::uint64_t last_line_ = 0;
};

class BucketSink : public probes::ProbeSink {
  public:
    explicit BucketSink(core::BucketManager& buckets) : buckets_(buckets) {}
    std::optional<std::uint64_t> append(core::PendingEvent event) override {
        const auto bucket = event.bucket_id;
        auto seq = buckets_.append(bucket, core::SignalEvent::from_pending(std::move(event)));
        if (!seq) return std::nullopt;
        return *seq;
    }
    probes::PatchOutcome patch(const core::BucketId& bucket, const sifters::NoisePatch& patch) override {
        return buckets_.patch_aggregation(bucket, patch.seq, patch.count, patch.first_seen, patch.last_seen)
                   ? probes::PatchOutcome::Applied
                   : probes::PatchOutcome::EventGone;
    }

  private:
    core::BucketManager& buckets_;
};

struct PipelineRun {
    std::uint64_t lines = 0;
    std::uint64_t events = 0;
    std::uint64_t patches = 0;
    std::uint64_t lines_with_events = 0;
    std::uint64_t digest = 0;
    double seconds = 0;
};

double load_average() {
    double load = 0;
    if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf", &load) != 1) load = 0;
        std::fclose(file);
    }
    return load;
}

// CPU seconds used so far by this process's children that it has waited for (a reference's shell, and
// through it the writer and grep).
double waited_children_cpu() {
    rusage usage{};
    if (::getrusage(RUSAGE_CHILDREN, &usage) != 0) return 0;
    const auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds used so far by the daemon's threads (from their scheduler statistics, in nanoseconds) and by
// the children it has reaped (a job's processes, in clock ticks).
struct DaemonCpu {
    double threads = 0;
    double jobs = 0;
};

DaemonCpu daemon_cpu(pid_t pid) {
    DaemonCpu cpu;
    cpu.threads = cw::bench::threads_sched_count(pid).cpu_seconds;
    // The children's user and system times are fields 16 and 17.
    const auto fields = cw::bench::stat_fields(fmt::format("/proc/{}/stat", pid));
    if (fields.size() > 14)
        cpu.jobs = cw::bench::tick_seconds(fields[13]) + cw::bench::tick_seconds(fields[14]);
    return cpu;
}

// The road of a watched file's lines (the file probe's pipeline, a file source), read straight through:
// scan, frame, ring, counters, match, filter, sink, a read at a time.
PipelineRun run_pipeline(const std::string& path, const std::shared_ptr<sifters::SifterSlot>& slot) {
    const auto probe = core::ProbeId::generate();
    const auto bucket = core::BucketId::generate();
    auto rings = std::make_shared<core::ContextRings>();
    (void)rings->create(probe, core::CONTEXT_RING_MAX_FRAMES, core::CONTEXT_RING_MAX_BYTES);
    probes::SharedCounters<probes::FileProbeCounters> counters;
    auto sink = std::make_shared<NullSink>();
    probes::LinePipeline pipeline(probe, bucket, rings, slot, sink);
    probes::LineSource source(core::Stream::File, probes::LineSource::Kind::File);
    auto& values = counters.values();
    const probes::LineCounts counts{
        counters.mutex(),
        values.frames_total,
        nullptr,
        values.bytes_total,
        {values.frames_suppressed, values.frames_suppressed_progress, values.frames_suppressed_dedupe},
        values.events_emitted};
    std::vector<char> buffer(probes::READ_BUFFER_BYTES);
    PipelineRun run;

    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const auto start = Clock::now();
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        pipeline.feed(source, std::string_view(buffer.data(), static_cast<std::size_t>(n)), counts);
    }
    run.seconds = seconds_since(start);
    ::close(fd);
    const auto totals = counters.snapshot();
    run.lines = totals.frames_total;
    run.events = totals.events_emitted;
    run.lines_with_events = sink->lines_with_events;
    run.patches = sink->patches;
    run.digest = sink->digest.value;
    return run;
}

// grep with the rules' patterns, reading standard input.
std::string grep_of(const std::vector<core::RuleDefinition>& rules) {
    std::string command = "LC_ALL=C grep -E -c";
    for (const auto& rule : rules) {
        if (rule.kind == core::RuleKind::Regex) {
            command += " -e " + shell_quote(to_ere(*rule.pattern));
        } else {
            for (const auto& keyword : *rule.keywords) command += " -e " + shell_quote(ere_literal(keyword));
        }
    }
    return command;
}

std::string grep_command(const std::string& path, const std::vector<core::RuleDefinition>& rules) {
    return grep_of(rules) + " " + shell_quote(path);
}

// The read scan alone over the whole log in memory, a read's worth at a time: the SIMD engine against the
// keyword automaton over the same literals. Returns (seconds, lines picked) of each.
struct ScanFigures {
    double simd_seconds = 0;
    double automaton_seconds = 0;
    std::uint64_t simd_hits = 0;
    std::uint64_t automaton_hits = 0;
    std::size_t literals = 0;
};

ScanFigures compare_scans(const std::string& path, const sifters::CompiledRuleSet& set) {
    ScanFigures figures;
    const sifters::LineScanner* simd = set.line_scanner(core::Stream::File);
    if (simd == nullptr) return figures;
    figures.literals = simd->literals().size();
    const auto automaton = sifters::LineScanner::build(
        simd->literals(), simd->line_starts(), simd->every_line(), sifters::LineScanner::Engine::Automaton);
    std::ifstream in(path, std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto time = [&](const sifters::LineScanner& scanner, std::uint64_t& hits) {
        sifters::ScanScratch scratch;
        std::vector<std::uint32_t> found;
        const auto start = Clock::now();
        for (std::size_t at = 0; at < log.size(); at += probes::READ_BUFFER_BYTES) {
            found.clear();
            (void)scanner.scan(std::string_view(log).substr(at, probes::READ_BUFFER_BYTES), scratch, found);
            hits += found.size();
        }
        return seconds_since(start);
    };
    figures.simd_seconds = time(*simd, figures.simd_hits);
    figures.automaton_seconds = time(*automaton, figures.automaton_hits);
    return figures;
}

// The pattern scan's first stage alone (one scan of each read for every rule's trigger) over the whole
// log in memory, a read's worth at a time, each read copied to a buffer first as a read(2) would put it:
// the scanner as built (the literal finder, where it takes the triggers) against the same rules'
// scanner on the SIMD library alone, in interleaved rounds. Best seconds of each, triggers found.
struct FirstStageFigures {
    bool finder = false;  // the scanner as built takes the literal finder
    std::string shape;
    double built_seconds = 0;
    double library_seconds = 0;
    std::uint64_t built_found = 0;
    std::uint64_t library_found = 0;
    double load_low = 0;
    double load_high = 0;
};

std::optional<FirstStageFigures> compare_first_stages(const std::string& log_path,
                                                      const std::vector<core::RuleDefinition>& rules,
                                                      const sifters::CompiledRuleSet& set, int rounds) {
    auto library_set = sifters::compile(rules, sifters::LineScanner::Engine::SimdLibrary);
    if (!library_set) return std::nullopt;
    const sifters::LineScanner* built = set.line_scanner(core::Stream::File);
    const sifters::LineScanner* library = (*library_set)->line_scanner(core::Stream::File);
    if (built == nullptr || library == nullptr || built->pattern_rules() == 0) return std::nullopt;
    FirstStageFigures figures;
    if (const auto* finder = built->literal_finder()) {
        figures.finder = true;
        const auto shape = finder->shape();
        const auto path = sifters::LiteralFinder::best_path();
        figures.shape = fmt::format("{} literals, {} bytes a fingerprint, {} buckets, {}", finder->distinct(),
                                    shape.width, shape.buckets,
                                    path == sifters::LiteralFinder::Path::Avx512 ? "AVX-512" : "AVX2");
    }
    std::ifstream in(log_path, std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<char> buffer(probes::READ_BUFFER_BYTES);
    const auto time = [&](const sifters::LineScanner& scanner, std::uint64_t& found_total) {
        sifters::ScanScratch scratch;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> found;
        double seconds = 0;
        found_total = 0;
        for (std::size_t at = 0; at < log.size(); at += probes::READ_BUFFER_BYTES) {
            const std::size_t size = std::min(probes::READ_BUFFER_BYTES, log.size() - at);
            std::memcpy(buffer.data(), log.data() + at, size);
            const auto start = Clock::now();
            if (!scanner.find_triggers(std::string_view(buffer.data(), size), scratch, found)) std::exit(1);
            seconds += seconds_since(start);
            found_total += found.size();
        }
        return seconds;
    };
    for (int round = 0; round < rounds; ++round) {
        const double load = load_average();
        figures.load_low = round == 0 ? load : std::min(figures.load_low, load);
        figures.load_high = round == 0 ? load : std::max(figures.load_high, load);
        const double mine = time(*built, figures.built_found);
        const double theirs = time(*library, figures.library_found);
        if (round == 0 || mine < figures.built_seconds) figures.built_seconds = mine;
        if (round == 0 || theirs < figures.library_seconds) figures.library_seconds = theirs;
    }
    return figures;
}

void print_first_stages(const std::string& name, const std::optional<FirstStageFigures>& figures) {
    if (!figures) {
        fmt::print("{}_first_stage: no pattern scan\n", name);
        return;
    }
    fmt::print("{}_first_stage_engine: {}\n", name,
               figures->finder ? "literal finder (" + figures->shape + ")" : std::string("SIMD library"));
    fmt::print("{}_first_stage_seconds: {:.4f} ({} triggers found)\n", name, figures->built_seconds,
               figures->built_found);
    fmt::print("{}_first_stage_library_seconds: {:.4f} ({} triggers found)\n", name, figures->library_seconds,
               figures->library_found);
    fmt::print("{}_first_stage_speedup_over_library: {:.2f} (load {:.2f} to {:.2f})\n", name,
               figures->library_seconds / figures->built_seconds, figures->load_low, figures->load_high);
}

// The one run that bench/sift/run counts instructions of (by this name, which no lambda shares).
__attribute__((noinline)) PipelineRun counted_pipeline_run(const std::string& path,
                                                           const std::shared_ptr<sifters::SifterSlot>& slot) {
    return run_pipeline(path, slot);
}

// Runs a shell command that ends in grep -c; its count and seconds.
std::pair<std::uint64_t, double> run_counting(const std::string& command) {
    const auto start = Clock::now();
    std::FILE* pipe = ::popen(command.c_str(), "r");
    unsigned long long count = 0;
    if (pipe == nullptr || std::fscanf(pipe, "%llu", &count) != 1) std::exit(1);
    ::pclose(pipe);
    return {count, seconds_since(start)};
}

// The real daemon on a private state directory and socket under `dir`, for the roads production takes.
class BenchDaemon {
  public:
    explicit BenchDaemon(const std::filesystem::path& dir) : socket_((dir / "d.sock").string()) {
        const auto state = dir / "state";
        std::filesystem::create_directories(state);
        std::filesystem::permissions(state, std::filesystem::perms::owner_all);
        std::vector<std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            if (text.starts_with("CW_") || text.starts_with("HOME=")) continue;
            env.emplace_back(text);
        }
        env.push_back("CW_SOCKET=" + socket_);
        env.push_back("CW_DATA=" + state.string());
        env.push_back("HOME=" + dir.string());
        const std::string log = (dir / "daemon.out").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> argv{const_cast<char*>(CW_DAEMON_BINARY), const_cast<char*>("start"), nullptr};
        std::vector<char*> envp;
        for (auto& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        if (::posix_spawn(&pid_, CW_DAEMON_BINARY, &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        for (int i = 0; i < 600 && pid_ > 0; ++i) {
            if (call("health").find("\"ok\"") != std::string::npos) {
                serving_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~BenchDaemon() {
        if (pid_ <= 0) return;
        (void)call("shutdown");
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    BenchDaemon(const BenchDaemon&) = delete;
    BenchDaemon& operator=(const BenchDaemon&) = delete;

    bool serving() const noexcept { return serving_; }
    pid_t pid() const noexcept { return pid_; }

    /// Moves every thread of the daemon to `cpus`; the jobs it starts from then on run there too.
    void move_to(const cpu_set_t& cpus) const {
        std::error_code error;
        for (const auto& task :
             std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid_), error)) {
            const auto tid = static_cast<pid_t>(std::strtol(task.path().filename().c_str(), nullptr, 10));
            if (tid > 0) (void)::sched_setaffinity(tid, sizeof cpus, &cpus);
        }
    }

    /// One request and its reply payload; empty when nobody answers.
    std::string call(const std::string& method, const std::string& params = "") const {
        const std::string payload =
            params.empty()
                ? R"({"correlation_id":1,"request":{"method":")" + method + R"("}})"
                : R"({"correlation_id":1,"request":{"method":")" + method + R"(","params":)" + params + "}}";
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return {};
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socket_.copy(address.sun_path, sizeof address.sun_path - 1);
        std::string reply;
        const auto size = static_cast<std::uint32_t>(payload.size());
        const std::string frame = std::string{static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                                              static_cast<char>(size >> 8), static_cast<char>(size)} +
                                  payload;
        const auto exact = [fd](char* data, std::size_t want) {
            for (std::size_t done = 0; done < want;) {
                const ssize_t n = ::recv(fd, data + done, want - done, 0);
                if (n <= 0) return false;
                done += static_cast<std::size_t>(n);
            }
            return true;
        };
        unsigned char prefix[4];
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size()) &&
            exact(reinterpret_cast<char*>(prefix), 4)) {
            reply.resize((std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                         (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]});
            if (!exact(reply.data(), reply.size())) reply.clear();
        }
        ::close(fd);
        return reply;
    }

  private:
    std::string socket_;
    pid_t pid_ = -1;
    bool serving_ = false;
};

// The text of `"key":"…"` or the digits of `"key":N` in `text` from `from` on; empty when absent.
std::string value_of(const std::string& text, const std::string& key, std::size_t from = 0) {
    const std::string needle = "\"" + key + "\":";
    auto at = text.find(needle, from);
    if (at == std::string::npos) return {};
    at += needle.size();
    if (at < text.size() && text[at] == '"') {
        const auto end = text.find('"', at + 1);
        return end == std::string::npos ? std::string() : text.substr(at + 1, end - at - 1);
    }
    std::string digits;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) digits += text[at++];
    return digits;
}

std::string rules_json(const std::vector<core::RuleDefinition>& rules) {
    std::string out = "[";
    for (const auto& rule : rules) {
        if (out.size() > 1) out += ',';
        out += json::encode(rule);
    }
    return out + "]";
}

// Polls `frames_of()` (the frames the daemon has counted so far, or none when the reply says nothing)
// until it reaches `lines`; the seconds since `start`, or a negative value when it never did.
template <class FramesOf>
double until_counted(Clock::time_point start, std::uint64_t lines, FramesOf&& frames_of) {
    const auto limit = start + std::chrono::minutes(5);
    while (Clock::now() < limit) {
        const std::string frames = frames_of();
        if (!frames.empty() && std::strtoull(frames.c_str(), nullptr, 10) >= lines)
            return seconds_since(start);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

// A file watch of the whole log from its beginning, with the rules inline: from the start request to the
// moment the watch has counted every line.
double file_watch_seconds(const BenchDaemon& daemon, const std::string& log, std::uint64_t lines,
                          const std::string& rules) {
    const auto start = Clock::now();
    const std::string started =
        daemon.call("file_watch_start",
                    R"({"path":")" + log + R"(","follow_from_beginning":true,"rules":)" + rules + "}");
    const std::string watch = value_of(started, "watch_id");
    if (watch.empty()) {
        fmt::print(stderr, "bench_sift: file_watch_start: {}\n", started.substr(0, 400));
        return -1;
    }
    const double seconds = until_counted(start, lines, [&] {
        const std::string listed = daemon.call("file_watch_list");
        const auto at = listed.find(watch);
        if (at == std::string::npos) return std::string();
        const auto entry = listed.rfind('{', at);
        const std::string one = listed.substr(entry, listed.find('}', at) - entry);
        return value_of(one, "frames_total");
    });
    (void)daemon.call("file_watch_stop", R"({"watch_id":")" + watch + R"("})");
    return seconds;
}

// A command whose output is the log, with the rules inline: from the start request to the moment the job
// has ended and counted every line.
double command_seconds(const BenchDaemon& daemon, const std::vector<std::string>& argv, std::uint64_t lines,
                       const std::string& rules) {
    std::string args;
    for (const auto& arg : argv) args += (args.empty() ? "\"" : ",\"") + arg + "\"";
    const auto start = Clock::now();
    const std::string started =
        daemon.call("command_start_combed", R"({"argv":[)" + args + R"(],"rules":)" + rules + "}");
    const std::string job = value_of(started, "job_id");
    if (job.empty()) {
        fmt::print(stderr, "bench_sift: command_start_combed: {}\n", started.substr(0, 400));
        return -1;
    }
    return until_counted(start, lines, [&] {
        const std::string status = daemon.call("command_status", R"({"job_id":")" + job + R"("})");
        const std::string state = value_of(status, "state");
        return state == "running" || state == "starting" ? std::string() : value_of(status, "frames_total");
    });
}

int emit_lines(std::uint64_t count) {
    std::vector<char> out;
    out.reserve(1 << 20);
    char line[64];
    for (std::uint64_t i = 0; i < count; ++i) {
        const int length =
            i % 100 == 0 ? std::snprintf(line, sizeof line, "warning: unused variable x%llu\n",
                                         static_cast<unsigned long long>(i))
                         : std::snprintf(line, sizeof line, "ok %llu\n", static_cast<unsigned long long>(i));
        out.insert(out.end(), line, line + length);
        if (out.size() > (1 << 20) - 64 || i + 1 == count) {
            std::size_t done = 0;
            while (done < out.size()) {
                const ssize_t n = ::write(1, out.data() + done, out.size() - done);
                if (n <= 0) return 1;
                done += static_cast<std::size_t>(n);
            }
            out.clear();
        }
    }
    return 0;
}

void run_process_probe(const std::shared_ptr<sifters::SifterSlot>& slot) {
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    core::BucketManager buckets;
    const auto bucket = core::BucketId::generate();
    (void)buckets.create(bucket, core::BucketConfig{100'000, 3600});
    auto rings = std::make_shared<core::ContextRings>();
    auto sink = std::make_shared<BucketSink>(buckets);
    probes::process::ProcessProbeOptions options;
    options.bucket_id = bucket;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto start = Clock::now();
    auto probe =
        probes::process::spawn(io, {self, "--emit", std::to_string(CHILD_LINES)}, options, rings, slot, sink);
    if (!probe) {
        fmt::print(stderr, "bench_sift: {}\n", probe.error().display());
        std::exit(1);
    }
    const auto outcome = probe->wait();
    const double seconds = seconds_since(start);
    const auto counters = probe->counters()->snapshot();
    work.reset();
    runner.join();
    const auto summary = buckets.summary(bucket);
    fmt::print("process_probe_lines: {}\n", counters.frames_total);
    fmt::print("process_probe_exit: {}\n", outcome ? std::to_string(*outcome) : outcome.error().display());
    fmt::print("process_probe_events_emitted: {}\n", counters.events_emitted);
    fmt::print("process_probe_bucket_events: {}\n", summary ? summary->event_count : 0);
    fmt::print("process_probe_seconds: {:.3f}\n", seconds);
    fmt::print("process_probe_lines_per_s: {:.0f}\n", static_cast<double>(counters.frames_total) / seconds);
}

// The CPUs the rounds run on: the references (grep over the file on the first, a writer and grep on both)
// and, apart from them, the daemon with its store and its jobs.
struct Placement {
    cpu_set_t all{};
    cpu_set_t first{};      // the pipeline and grep over a file
    cpu_set_t reference{};  // a writer piped into grep
    cpu_set_t daemon{};
    bool placed = false;
    std::string reference_list;
    std::string daemon_list;

    /// The same two pairs the other way round: the references on the daemon's, the daemon on theirs.
    Placement swapped() const {
        Placement other = *this;
        std::swap(other.reference, other.daemon);
        std::swap(other.reference_list, other.daemon_list);
        CPU_ZERO(&other.first);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &other.reference)) {
                CPU_SET(cpu, &other.first);
                break;
            }
        }
        return other;
    }
};

Placement place() {
    Placement placement;
    CPU_ZERO(&placement.first);
    CPU_ZERO(&placement.reference);
    CPU_ZERO(&placement.daemon);
    if (::sched_getaffinity(0, sizeof placement.all, &placement.all) != 0) return placement;
    std::vector<int> cpus;
    const int own = ::sched_getcpu();
    if (own >= 0 && CPU_ISSET(own, &placement.all)) cpus.push_back(own);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &placement.all) && cpu != own) cpus.push_back(cpu);
    }
    if (cpus.size() < 4) return placement;
    CPU_SET(cpus[0], &placement.first);
    CPU_SET(cpus[0], &placement.reference);
    CPU_SET(cpus[1], &placement.reference);
    CPU_SET(cpus[2], &placement.daemon);
    CPU_SET(cpus[3], &placement.daemon);
    placement.reference_list = fmt::format("{},{}", cpus[0], cpus[1]);
    placement.daemon_list = fmt::format("{},{}", cpus[2], cpus[3]);
    placement.placed = true;
    return placement;
}

void run_on(const Placement& placement, const cpu_set_t& cpus) {
    if (placement.placed) (void)::sched_setaffinity(0, sizeof cpus, &cpus);
}

struct Ratio {
    std::string road;
    double value;
};

// Every figure of one log: its rounds, then the best of each road and its ratio to its reference.
void measure_log(const std::string& name, const std::string& log, std::uint64_t lines,
                 const std::vector<core::RuleDefinition>& rules, const sifters::CompiledRuleSet& compiled,
                 const std::shared_ptr<sifters::SifterSlot>& slot, const Placement& placement,
                 const BenchDaemon* daemon, std::vector<Ratio>& ratios) {
    const double megabytes = static_cast<double>(std::filesystem::file_size(log)) / 1e6;
    fmt::print("{}_log_mb: {:.1f}\n", name, megabytes);
    fmt::print("{}_log_lines: {}\n", name, lines);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string grep_file = grep_command(log, rules);
    const std::string cat_grep = "cat " + shell_quote(log) + " | " + grep_of(rules);
    const std::string chatty_grep =
        shell_quote(self) + " --print " + shell_quote(log) + " | " + grep_of(rules);
    const std::string inline_rules = rules_json(rules);

    PipelineRun pipeline;
    std::uint64_t grep_count = 0;
    double grep_best = 0;
    double watch_best = 0;
    double cat_grep_best = 0;
    double command_best = 0;
    double chatty_grep_best = 0;
    double chatty_best = 0;
    // The CPU time of the chatty job's best round, the daemon's and the job's own, and of its reference's.
    DaemonCpu chatty_cpu;
    double chatty_grep_cpu = 0;
    const auto best = [](int round, double& kept, double seconds) {
        if (round == 0 || seconds < kept) kept = seconds;
    };
    // The pairs change places every round: one pair of virtual CPUs can run slower than the other for minutes
    // at a time, and a road and its reference must not be timed on different ones.
    const Placement swapped = placement.swapped();
    for (int round = 0; round < ROUNDS; ++round) {
        const double load = load_average();
        const Placement& at = round % 2 == 0 ? placement : swapped;
        if (daemon && at.placed) daemon->move_to(at.daemon);
        run_on(at, at.first);
        const auto run = run_pipeline(log, slot);
        if (round == 0 || run.seconds < pipeline.seconds) pipeline = run;
        const auto [count, seconds] = run_counting(grep_file);
        grep_count = count;
        best(round, grep_best, seconds);
        std::string roads;
        if (daemon) {
            run_on(at, at.reference);
            const double cat_seconds = run_counting(cat_grep).second;
            const double waited_before = waited_children_cpu();
            const double chatty_seconds = run_counting(chatty_grep).second;
            const double chatty_grep_used = waited_children_cpu() - waited_before;
            const double watch = file_watch_seconds(*daemon, log, lines, inline_rules);
            const double command = command_seconds(*daemon, {"cat", log}, lines, inline_rules);
            const DaemonCpu before = daemon_cpu(daemon->pid());
            const double chatty = command_seconds(*daemon, {self, "--print", log}, lines, inline_rules);
            const DaemonCpu after = daemon_cpu(daemon->pid());
            const DaemonCpu used{after.threads - before.threads, after.jobs - before.jobs};
            if (watch < 0 || command < 0 || chatty < 0) std::exit(1);
            if (round == 0 || chatty < chatty_best) chatty_cpu = used;
            if (round == 0 || chatty_seconds < chatty_grep_best) chatty_grep_cpu = chatty_grep_used;
            best(round, cat_grep_best, cat_seconds);
            best(round, chatty_grep_best, chatty_seconds);
            best(round, watch_best, watch);
            best(round, command_best, command);
            best(round, chatty_best, chatty);
            roads = fmt::format(
                ", file watch {:.3f} s (ratio {:.3f}), command output {:.3f} s vs cat | grep {:.3f} s (ratio "
                "{:.3f}), chatty job {:.3f} s vs writer | grep {:.3f} s (ratio {:.3f}; CPU {:.3f} s, daemon "
                "{:.3f} and job {:.3f}, vs {:.3f} s)",
                watch, seconds / watch, command, cat_seconds, cat_seconds / command, chatty, chatty_seconds,
                chatty_seconds / chatty, used.threads + used.jobs, used.threads, used.jobs, chatty_grep_used);
        }
        const std::string cpus = at.placed ? fmt::format(", references on CPUs {}{}", at.reference_list,
                                                         daemon ? ", daemon on " + at.daemon_list : "")
                                           : "";
        fmt::print("{}_round_{}: pipeline {:.3f} s, grep {:.3f} s, ratio {:.3f}{}, load {:.2f}{}\n", name,
                   round + 1, run.seconds, seconds, seconds / run.seconds, roads, load, cpus);
    }
    run_on(placement, placement.all);
    const ScanFigures scans = compare_scans(log, compiled);
    print_first_stages(name, compare_first_stages(log, rules, compiled, ROUNDS));
    fmt::print("{}_scan_literals: {}\n", name, scans.literals);
    fmt::print("{}_scan_simd_seconds: {:.3f} ({} lines picked)\n", name, scans.simd_seconds, scans.simd_hits);
    fmt::print("{}_scan_automaton_seconds: {:.3f} ({} lines picked)\n", name, scans.automaton_seconds,
               scans.automaton_hits);
    fmt::print("{}_pipeline_lines_with_events: {}\n", name, pipeline.lines_with_events);
    fmt::print("{}_pipeline_events: {}\n", name, pipeline.events);
    fmt::print("{}_pipeline_patches: {}\n", name, pipeline.patches);
    fmt::print("{}_pipeline_event_digest: {:016x}\n", name, pipeline.digest);
    fmt::print("{}_grep_matching_lines: {} ({:.2f}% of the lines)\n", name, grep_count,
               100.0 * static_cast<double>(grep_count) / static_cast<double>(lines));
    fmt::print("{}_pipeline_seconds: {:.3f}\n", name, pipeline.seconds);
    fmt::print("{}_pipeline_mb_per_s: {:.1f}\n", name, megabytes / pipeline.seconds);
    fmt::print("{}_pipeline_lines_per_s: {:.0f}\n", name,
               static_cast<double>(pipeline.lines) / pipeline.seconds);
    fmt::print("{}_grep_seconds: {:.3f}\n", name, grep_best);
    fmt::print("{}_grep_mb_per_s: {:.1f}\n", name, megabytes / grep_best);
    const auto ratio = [&](const std::string& road, double reference, double measured) {
        const double value = reference / measured;
        fmt::print("{}_{}_to_reference_throughput_ratio: {:.3f}\n", name, road, value);
        ratios.push_back({name + " " + road, value});
    };
    ratio("pipeline", grep_best, pipeline.seconds);
    if (daemon) {
        fmt::print("{}_file_watch_seconds: {:.3f}\n", name, watch_best);
        fmt::print("{}_cat_grep_seconds: {:.3f}\n", name, cat_grep_best);
        fmt::print("{}_command_output_seconds: {:.3f}\n", name, command_best);
        fmt::print("{}_writer_grep_seconds: {:.3f}\n", name, chatty_grep_best);
        fmt::print("{}_chatty_job_seconds: {:.3f}\n", name, chatty_best);
        // What two CPUs allow the chatty job: its reference's time against the job's CPU time (the daemon's
        // and the writer's) kept busy on both CPUs throughout, the most its ratio could be.
        const double chatty_cpu_total = chatty_cpu.threads + chatty_cpu.jobs;
        fmt::print("{}_writer_grep_cpu_seconds: {:.3f}\n", name, chatty_grep_cpu);
        fmt::print("{}_chatty_job_cpu_seconds: {:.3f} (daemon {:.3f}, job {:.3f})\n", name, chatty_cpu_total,
                   chatty_cpu.threads, chatty_cpu.jobs);
        fmt::print("{}_chatty_job_ratio_bound_on_two_cpus: {:.3f}\n", name,
                   chatty_grep_best / (chatty_cpu_total / 2));
        ratio("file_watch", grep_best, watch_best);
        ratio("command_output", cat_grep_best, command_best);
        ratio("chatty_job", chatty_grep_best, chatty_best);
    }
}

// One daemon road over one file, for a profiler attached to the daemon between its start and the rounds.
int one_road(const std::filesystem::path& dir, std::string_view road, const std::string& log, int rounds,
             const std::vector<core::RuleDefinition>& rules) {
    const Placement placement = place();
    run_on(placement, placement.daemon);
    std::optional<BenchDaemon> daemon(std::in_place, dir);
    run_on(placement, placement.reference);
    if (!daemon->serving()) return 1;
    std::uint64_t lines = 0;
    {
        std::ifstream in(log, std::ios::binary);
        lines = static_cast<std::uint64_t>(
            std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
    }
    fmt::print("daemon_pid: {}\n", daemon->pid());
    std::fflush(stdout);
    std::string go;
    std::getline(std::cin, go);
    const std::string inline_rules = rules_json(rules);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (int round = 0; round < rounds; ++round) {
        const double seconds = road == "watch" ? file_watch_seconds(*daemon, log, lines, inline_rules)
                               : road == "command"
                                   ? command_seconds(*daemon, {"cat", log}, lines, inline_rules)
                                   : command_seconds(*daemon, {self, "--print", log}, lines, inline_rules);
        fmt::print("{}_round_{}: {:.3f} s\n", road, round + 1, seconds);
        std::fflush(stdout);
    }
    // The daemon stays until a second line, so that its threads' times can be read after the rounds.
    std::getline(std::cin, go);
    daemon.reset();
    std::filesystem::remove_all(dir);
    return 0;
}

bool has_flag(int argc, char** argv, std::string_view flag) {
    return std::find_if(argv + 1, argv + argc, [&](const char* arg) { return flag == arg; }) != argv + argc;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--emit")
        return emit_lines(std::strtoull(argv[2], nullptr, 10));
    if (argc == 3 && std::string_view(argv[1]) == "--print") return print_lines(argv[2]);
    if (argc == 4 && std::string_view(argv[1]) == "--write-log") {
        fmt::print("log_lines: {}\n", write_log(argv[2], std::strtoull(argv[3], nullptr, 10)));
        return 0;
    }
    if (argc == 4 && std::string_view(argv[1]) == "--write-build-test-log") {
        fmt::print("log_lines: {}\n", write_build_test_log(argv[2], std::strtoull(argv[3], nullptr, 10)));
        return 0;
    }

    const auto rules = pack_rules();
    if (argc == 3 && std::string_view(argv[1]) == "--grep-command") {
        fmt::print("{}\n", grep_command(argv[2], rules));
        return 0;
    }
    auto compiled = sifters::compile(rules);
    if (!compiled) {
        fmt::print(stderr, "bench_sift: {}\n", compiled.error().display());
        return 1;
    }
    auto slot = std::make_shared<sifters::SifterSlot>(*compiled);
    fmt::print("rules: {}\n", (*compiled)->rule_count());
    if (argc == 4 && std::string_view(argv[1]) == "--first-stage") {
        print_first_stages(std::filesystem::path(argv[2]).stem().string(),
                           compare_first_stages(argv[2], rules, **compiled, std::atoi(argv[3])));
        return 0;
    }
    if ((argc == 3 || argc == 4) && std::string_view(argv[1]) == "--pipeline") {
        // ROUNDS more runs after the counted one, for a profiler: each run's seconds.
        const auto run = counted_pipeline_run(argv[2], slot);
        fmt::print("pipeline_lines: {}\npipeline_events: {}\npipeline_event_digest: {:016x}\n", run.lines,
                   run.events, run.digest);
        for (int round = 0, rounds = argc == 4 ? std::atoi(argv[3]) : 0; round < rounds; ++round)
            fmt::print("pipeline_round_{}: {:.3f} s\n", round + 1, run_pipeline(argv[2], slot).seconds);
        return 0;
    }

    const auto dir = std::filesystem::temp_directory_path() / fmt::format("cw-bench-sift-{}", ::getpid());
    std::filesystem::create_directories(dir);
    if (argc == 5 && std::string_view(argv[1]) == "--road")
        return one_road(dir, argv[2], argv[3], std::atoi(argv[4]), rules);
    const std::string synthetic = (dir / "synthetic.log").string();
    const std::string build_test = (dir / "build_test.log").string();
    const std::uint64_t synthetic_lines = write_log(synthetic);
    const std::uint64_t build_test_lines = write_build_test_log(build_test);

    // Shared machines are noisy: interleaved rounds, each with its load; each road takes its best round.
    // The virtual CPUs of one machine can differ in speed by a third, so the pipeline and grep share one.
    const Placement placement = place();
    if (placement.placed) {
        fmt::print("reference_cpus: {}\n", placement.reference_list);
        fmt::print("daemon_cpus: {}\n", placement.daemon_list);
        fmt::print("placement: the two pairs change places every round, beginning as above\n");
    } else {
        fmt::print("placement: fewer than four CPUs, so every process runs where the kernel puts it\n");
    }
    const bool with_daemon = std::string_view(CW_DAEMON_BINARY) != "" && !has_flag(argc, argv, "--no-daemon");
    std::optional<BenchDaemon> daemon;
    if (with_daemon) {
        // Started on its own CPUs: its readers, strands, store thread and the jobs it runs stay there.
        run_on(placement, placement.daemon);
        daemon.emplace(dir);
        run_on(placement, placement.all);
        if (!daemon->serving()) {
            fmt::print(stderr, "bench_sift: the daemon did not answer\n");
            return 1;
        }
    }
    std::vector<Ratio> ratios;
    const BenchDaemon* serving = daemon ? &*daemon : nullptr;
    measure_log("synthetic", synthetic, synthetic_lines, rules, **compiled, slot, placement, serving, ratios);
    measure_log("build_test", build_test, build_test_lines, rules, **compiled, slot, placement, serving,
                ratios);
    daemon.reset();
    std::filesystem::remove_all(dir);

    if (!has_flag(argc, argv, "--no-process")) run_process_probe(slot);

    const auto lowest = std::min_element(ratios.begin(), ratios.end(),
                                         [](const Ratio& a, const Ratio& b) { return a.value < b.value; });
    fmt::print("lowest_ratio_road: {}\n", lowest->road);
    fmt::print("lowest_to_reference_throughput_ratio: {:.3f}\n", lowest->value);
    return 0;
}
