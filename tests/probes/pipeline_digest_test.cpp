// The events a build log raises under the built-in packs, folded into one digest, through the real process
// probe: any change to which lines match, in which order, or to what their events carry shows up here.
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

struct DigestCase {
    const char* name;
    bool every_stream;  ///< every rule for every stream, or the packs' own streams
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
        {"every rule on stdout", true, "", "1688 events, 688 patches, digest aafa4df320322d42"},
        {"the packs' rules on stderr", false, " >&2", "1515 events, 163 patches, digest 9f3ae51e4d6ca016"},
        {"the packs' rules on stdout", false, "", "173 events, 525 patches, digest a35cf892bfa5554a"},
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
    }
}

}  // namespace
}  // namespace cw::probes
