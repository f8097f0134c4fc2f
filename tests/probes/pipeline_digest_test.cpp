// The events a build log raises under the built-in packs, through the real process probe, as a digest and
// as a listing of every event and patch held against a golden file: any change to which lines match, in
// which order, or to what their events carry shows up here, and a failure lists the entries that changed.
// The listing that came is written beside the golden file as ".actual"; copying it over accepts it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/rule_pack.h"
#include "probe_fixtures.h"
#include "probes/process.h"
#include "support/line_oracle.h"

namespace cw::probes {
namespace {

using testing::RecordingSink;

std::vector<core::RuleDefinition> pack_rules(bool every_stream) {
    std::vector<core::RuleDefinition> rules;
    std::vector<std::filesystem::path> files;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(CW_SOURCE_DIR) + "/src/store/rules"))
        if (entry.path().extension() == ".json") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        auto pack = core::read_rule_pack(text.str());
        EXPECT_TRUE(pack.has_value()) << file;
        if (!pack) continue;
        for (auto rule : pack->rules) {
            rule.status = core::RuleStatus::Active;
            if (every_stream) rule.stream.reset();
            rules.push_back(std::move(rule));
        }
    }
    return rules;
}

// A make/gcc/cargo-like log with the awkward lines output really holds: other letter cases, carriage
// returns, UTF-8 and invalid bytes, lines past the matched and the kept limits, progress lines, df and du
// output. Deterministic: the same bytes on every run.
std::string build_log() {
    static const char* matching[] = {
        "src/net/socket.c:41:10: fatal error: openssl/ssl.h: No such file or directory",
        "/usr/bin/ld: main.o: in function `main': main.c:(.text+0x1f): undefined reference to `sock_open'",
        "make[2]: *** [Makefile:812: src/net/socket.o] Error 1",
        "make: *** [all] Error 2",
        "error[E0308]: mismatched types",
        "warning: unused variable: `count`",
        "npm ERR! code ELIFECYCLE",
        "npm ERR! code ELIFECYCLE\r",
        "bash: ./configure: Permission denied",
        "E: Unable to locate package libfoo-dev",
        "thread 'main' panicked at src/main.rs:12:5:",
        "/dev/sda1        100G   50G   50G  50% /",
        "tmpfs             16G     0   16G   0% /dev/shm",
        "12K\tbuild/objects",
        "4.0M   target/debug",
        "Total reclaimed space: 1.2GB",
        "/: 12.5 GiB (13421772800 bytes) trimmed",
        "Images          5         2         1.2GB     800MB (66%)",
        "test result: FAILED. 3 passed; 1 failed; 0 ignored",
        "=========== 2 failed, 10 passed in 0.12s ===========",
        "ERROR collecting tests/test_io.py",
        "sh: 1: frobnicate: command not found: frobnicate",
        "Error: ENOENT: no such file or directory, open '/srv/app/package.json'",
        "warning: naïve ‘quote’ in caf\xc3\xa9",
        "\xff\xfe bash: Operation not permitted",
        "error: could not compile `serde` due to 2 previous errors",
        "error: aborting due to 3 previous errors",
        "E: Unable to locate package libfoo-dev\r\r",
        "npm error code E404",
        "W: are you root?",
    };
    static const char* ordinary[] = {
        "  CC       src/core/object_%06u.o",
        "[ 42%%] Building CXX object src/core/CMakeFiles/core.dir/module_%06u.cpp.o",
        "g++ -std=c++20 -O2 -Wall -Wextra -Isrc -c src/lib/unit_%06u.cpp -o build/unit.o",
        "   Compiling serde_derive v1.0.%u",
        "checking for pthread_create in -lpthread... yes (%u)",
        "make[1]: Entering directory '/home/build/project/sub_%u'",
        "ERROR: permission DENIED %u",
        "Warning: unused variable %u",
        "%u%%",
        "%u/40",
        "",
        "   ",
        "caf\xc3\xa9 cr\xc3\xa8me %u",
    };
    std::string log;
    std::uint32_t state = 12345;
    char line[512];
    for (std::uint64_t lines = 0; log.size() < 2'000'000; ++lines) {
        state = state * 1664525u + 1013904223u;
        const std::uint32_t pick = (state >> 8) % 200;
        if (pick < 8) {
            log += matching[(state >> 16) % std::size(matching)];
        } else if (pick == 3) {
            // Past the matched limit (8192 bytes), then past the kept one (65,536): what lies beyond
            // never matches.
            log += std::string(8190 + (state >> 16) % 8, 'x') + " Permission denied";
        } else if (pick == 4 && (state >> 16) % 16 == 0) {
            log += "Permission denied " + std::string(70'000, 'y') + " npm ERR!";
        } else {
            std::snprintf(line, sizeof line, ordinary[(state >> 16) % std::size(ordinary)],
                          static_cast<unsigned>(lines % 1000));
            log += line;
        }
        log += '\n';
    }
    return log;
}

// FNV-1a over what matters of each event, in order, and over each patch.
struct Digest {
    std::uint64_t value = 1469598103934665603ull;
    void add(std::string_view text) {
        for (const unsigned char c : text) {
            value ^= c;
            value *= 1099511628211ull;
        }
        value ^= 0xff;
        value *= 1099511628211ull;
    }
};

std::string digest_of(const RecordingSink& sink) {
    Digest digest;
    std::uint64_t events = 0;
    for (const auto& event : sink.events()) {
        ++events;
        digest.add(event.kind);
        digest.add(event.summary);
        digest.add(event.pointer && event.pointer->line ? std::to_string(*event.pointer->line) : "-");
        digest.add(event.pointer && event.pointer->byte_start ? std::to_string(*event.pointer->byte_start)
                                                              : "-");
        digest.add(std::to_string(event.count));
        digest.add(core::severity_name(event.severity));
        if (event.captures) {
            for (const auto& [name, value] : *event.captures) {
                digest.add(name);
                digest.add(value);
            }
        }
    }
    std::uint64_t patches = 0;
    for (const auto& patch : sink.patches()) {
        ++patches;
        digest.add(std::to_string(patch.seq));
        digest.add(std::to_string(patch.count));
    }
    return fmt::format("{} events, {} patches, digest {:016x}", events, patches, digest.value);
}

// One line per event (its line and offset, severity, kind, count, summary, captures other than the line
// ones, and a short hash of the line capture), then one per patch: a listing two runs can be diffed by.
std::string listing_of(const RecordingSink& sink) {
    std::string out;
    for (const auto& event : sink.events()) {
        out += fmt::format("event {}",
                           event.pointer && event.pointer->line ? std::to_string(*event.pointer->line) : "-");
        if (event.pointer && event.pointer->byte_start) out += fmt::format("@{}", *event.pointer->byte_start);
        out += fmt::format(" {} {} x{} \"{}\"", core::severity_name(event.severity), event.kind, event.count,
                           test_support::oracle::escaped(event.summary, 80));
        if (event.captures) {
            for (const auto& [name, value] : *event.captures) {
                if (name == "match" || name == "0") continue;
                if (name == "line") {
                    Digest line;
                    line.add(value);
                    out += fmt::format(" line#{:08x}", static_cast<std::uint32_t>(line.value));
                } else {
                    out += fmt::format(" {}=\"{}\"", name, test_support::oracle::escaped(value, 60));
                }
            }
        }
        out += "\n";
    }
    for (const auto& patch : sink.patches())
        out += fmt::format("patch seq {} count {}\n", patch.seq, patch.count);
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The entries only one side has, in order ("-" expected, "+" came), from a longest common subsequence;
// at most `most` of them, with their places in each listing.
std::string diff(const std::vector<std::string>& expected, const std::vector<std::string>& actual,
                 std::size_t most = 40) {
    const std::size_t n = expected.size();
    const std::size_t m = actual.size();
    std::vector<std::uint32_t> common((n + 1) * (m + 1), 0);
    const auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return common[i * (m + 1) + j]; };
    for (std::size_t i = n; i-- > 0;)
        for (std::size_t j = m; j-- > 0;)
            at(i, j) = expected[i] == actual[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    std::string out;
    std::size_t shown = 0;
    std::size_t changed = 0;
    const auto show = [&](char sign, std::size_t index, const std::string& line) {
        if (++changed > most) return;
        ++shown;
        out += fmt::format("  {} [{}] {}\n", sign, index + 1, line);
    };
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < n || j < m) {
        if (i < n && j < m && expected[i] == actual[j]) {
            ++i, ++j;
        } else if (j < m && (i == n || at(i, j + 1) >= at(i + 1, j))) {
            show('+', j, actual[j]), ++j;
        } else {
            show('-', i, expected[i]), ++i;
        }
    }
    if (changed > shown) out += fmt::format("  ... {} more\n", changed - shown);
    return out;
}

struct DigestCase {
    const char* name;
    const char* golden;  ///< the listing's file under tests/probes/golden
    bool every_stream;   ///< every rule for every stream, or the packs' own streams
    const char* redirect;
    const char* expected;
};

TEST(PipelineDigest, BuildLogEventsThroughTheProcessProbe) {
    testing::TempDir dir;
    const auto log_path = dir.path() / "build.log";
    {
        std::ofstream out(log_path, std::ios::binary);
        out << build_log();
    }
    const DigestCase cases[] = {
        {"every rule on stdout", "digest_every_rule_stdout.txt", true, "",
         "1688 events, 688 patches, digest aafa4df320322d42"},
        {"the packs' rules on stderr", "digest_pack_rules_stderr.txt", false, " >&2",
         "1515 events, 163 patches, digest 9f3ae51e4d6ca016"},
        {"the packs' rules on stdout", "digest_pack_rules_stdout.txt", false, "",
         "173 events, 525 patches, digest a35cf892bfa5554a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::Runtime runtime;
        auto rings = std::make_shared<core::ContextRings>();
        auto sink = std::make_shared<RecordingSink>();
        process::ProcessProbeOptions options;
        options.bucket_id = core::BucketId::generate();
        auto probe = process::spawn(runtime.io(),
                                    {"sh", "-c", "cat \"$0\"" + std::string(c.redirect), log_path.string()},
                                    options, rings, testing::slot_of(pack_rules(c.every_stream)), sink);
        ASSERT_TRUE(probe.has_value()) << probe.error().display();
        EXPECT_EQ(probe->wait(), 0u);
        EXPECT_EQ(digest_of(*sink), c.expected);
        const std::string golden_path = std::string(CW_SOURCE_DIR) + "/tests/probes/golden/" + c.golden;
        std::ifstream in(golden_path, std::ios::binary);
        std::stringstream golden;
        golden << in.rdbuf();
        const std::string actual = listing_of(*sink);
        if (actual != golden.str()) {
            std::ofstream(golden_path + ".actual", std::ios::binary) << actual;
            ADD_FAILURE() << "the events differ from golden/" << c.golden << " (what came is in golden/"
                          << c.golden << ".actual; '-' expected, '+' came, [entry number]):\n"
                          << diff(lines_of(golden.str()), lines_of(actual));
        }
    }
}

}  // namespace
}  // namespace cw::probes
