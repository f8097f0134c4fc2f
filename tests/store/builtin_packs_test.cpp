// The built-in rule packs against real output of the tools they name, captured on the build machine
// (tests/store/fixtures, see its README). Patterns are compiled with RE2 as the rule set compiles them.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "core/rule.h"
#include "core/rule_pack.h"
#include "core/stream.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace {

namespace fs = std::filesystem;
using cw::core::RuleKind;
namespace core = cw::core;

// One parsed rule plus the pack it came from, which names the fixture directory that holds its
// real lines. The compiled RE2 sits behind a shared_ptr because all_rules copies Rules when
// joining packs, and RE2 itself cannot be copied.
struct Rule {
    std::string pack;
    core::RuleDefinition def;
    std::shared_ptr<RE2> re;  // regex rules only
};

// One non-empty line of a fixture file. stream is "stdout" or "stderr", taken from the file's
// extension, and file is the file's name.
struct Line {
    std::string text;
    std::string stream;
    std::string file;
};

// groups maps a group name to its captured text, only for named groups that took part in the
// match.
struct CaptureRun {
    bool matched = false;
    std::map<std::string, std::string> groups;
};

// Pack file names and fixture directory names both come from this list, in the same order as the
// store's built-in packs.
const std::vector<std::string> kPackNames = {"generic.terminal", "apt", "cargo", "npm",
                                             "pytest",           "gcc", "make",  "cleanup"};

// Binary mode keeps CR bytes for the line-ending check. A file that cannot be opened gives an
// empty string rather than throwing.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

fs::path pack_path(const std::string& name) {
    return fs::path(CW_SOURCE_DIR) / "src/store/rules" / (name + ".json");
}

std::shared_ptr<RE2> compile(const std::string& pattern) {
    // The rule gate builds every pattern under a 64 KiB limit; a pack pattern must fit it.
    RE2::Options opts;
    // 64 << 10 is 65536 bytes. With logging off, a pattern that fails shows up only through ok()
    // and error(), which PatternsCompileAndDeclareTheirNamedGroups reports.
    opts.set_max_mem(64 << 10);
    opts.set_log_errors(false);
    return std::make_shared<RE2>(pattern, opts);
}

// Throws, so a pack that fails to parse makes whichever test first calls all_rules fail with the
// pack name and the parse error.
core::RulePackFile read_pack(const std::string& name) {
    auto pack = core::read_rule_pack(read_file(pack_path(name)));
    if (!pack) throw std::runtime_error(name + ": " + pack.error().display());
    return std::move(*pack);
}

std::vector<Rule> load_pack(const std::string& name) {
    std::vector<Rule> rules;
    for (auto& def : read_pack(name).rules) {
        Rule rule{name, std::move(def), nullptr};
        // Only rules with a pattern get a compiled RE2. Keyword rules keep re null, and run()
        // chooses its path by kind so it never dereferences that null.
        if (rule.def.pattern) rule.re = compile(*rule.def.pattern);
        rules.push_back(std::move(rule));
    }
    return rules;
}

// Built once, on first call, in kPackNames order. If loading throws, the static stays unset and
// the next call tries again.
const std::vector<Rule>& all_rules() {
    static const std::vector<Rule> rules = [] {
        std::vector<Rule> out;
        for (const auto& name : kPackNames) {
            auto pack = load_pack(name);
            out.insert(out.end(), pack.begin(), pack.end());
        }
        return out;
    }();
    return rules;
}

// Linear search that returns the first rule with that id. An unknown id throws, so a typo in a
// case table fails the test instead of passing silently.
const Rule& rule_by_id(const std::string& id) {
    for (const auto& r : all_rules())
        if (r.def.id == id) return r;
    throw std::runtime_error("no rule " + id);
}

// Reads a pack's fixture files fresh on every call. std::filesystem throws if the directory is
// missing.
std::vector<Line> fixture_lines(const std::string& pack) {
    std::vector<Line> out;
    fs::path dir = fs::path(CW_SOURCE_DIR) / "tests/store/fixtures" / pack;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
    // Sorting the paths makes the line order stable whatever order the directory iteration
    // returns.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        std::string stream = f.extension() == ".stdout"   ? "stdout"
                             : f.extension() == ".stderr" ? "stderr"
                                                          : "";
        // Files with any other extension are ignored.
        if (stream.empty()) continue;
        std::istringstream in(read_file(f));
        for (std::string l; std::getline(in, l);)
            if (!l.empty()) out.push_back({l, stream, f.filename().string()});
    }
    return out;
}

// Keyword rules: case-sensitive substring of any keyword; regex rules: unanchored search with
// named groups, as the compiled rule set matches a line.
CaptureRun run(const Rule& rule, const std::string& line) {
    // Keyword rules must have keywords; value() throws if they are absent.
    CaptureRun out;
    if (rule.def.kind == RuleKind::Keyword) {
        const auto& keywords = rule.def.keywords.value();
        out.matched = std::any_of(keywords.begin(), keywords.end(),
                                  [&](const std::string& k) { return line.find(k) != std::string::npos; });
        return out;
    }
    int n = rule.re->NumberOfCapturingGroups();
    // Slot 0 receives the whole match, so n groups need n + 1 slots.
    std::vector<re2::StringPiece> groups(static_cast<std::size_t>(n) + 1);
    out.matched = rule.re->Match(line, 0, line.size(), RE2::UNANCHORED, groups.data(), n + 1);
    if (out.matched)
        for (const auto& [name, index] : rule.re->NamedCapturingGroups())
            if (groups[static_cast<std::size_t>(index)].data() != nullptr)
                out.groups[name] = std::string(groups[static_cast<std::size_t>(index)]);
    return out;
}

// Reads the pack's whole fixture directory each time and compares whole lines exactly.
bool line_in_fixtures(const std::string& pack, const std::string& text) {
    auto lines = fixture_lines(pack);
    return std::any_of(lines.begin(), lines.end(), [&](const Line& l) { return l.text == text; });
}

TEST(BuiltinPacks, FilesUseCrlfTwoSpaceIndentAndHoldTheirPack) {
    // The counts sum to 22, the number of unique ids checked at the end of this test.
    const std::vector<std::pair<std::string, std::size_t>> expected = {
        {"generic.terminal", 2}, {"apt", 2}, {"pytest", 2}, {"cargo", 6}, {"npm", 2}, {"gcc", 2}, {"make", 1},
        {"cleanup", 5}};
    for (const auto& [name, count] : expected) {
        SCOPED_TRACE(name);
        std::string text = read_file(pack_path(name));
        ASSERT_FALSE(text.empty());
        // Every LF must follow a CR and every CR must precede an LF, so a file mixing line endings
        // fails at the first stray byte.
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\n') {
                ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at byte " << i;
            }
            if (text[i] == '\r') {
                ASSERT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << "bare CR at byte " << i;
            }
            ASSERT_NE(text[i], '\t');
        }
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);) {
            // getline splits on LF and leaves the CR at the end of the line, which does not change
            // where the first non-space character is.
            std::size_t indent = l.find_first_not_of(' ');
            if (indent != std::string::npos) {
                EXPECT_EQ(indent % 2, 0u) << l;
            }
        }
        auto pack = core::read_rule_pack(text);
        ASSERT_TRUE(pack.has_value()) << pack.error().display();
        EXPECT_EQ(pack->meta.pack, name);
        EXPECT_EQ(pack->meta.version, 1u);
        EXPECT_EQ(pack->rules.size(), count);
    }
    std::set<std::string> ids;
    // insert().second is false when the id is already in the set, which flags a duplicate id
    // across all packs.
    for (const auto& r : all_rules()) EXPECT_TRUE(ids.insert(r.def.id).second) << "duplicate id " << r.def.id;
    EXPECT_EQ(ids.size(), 22u);
}

// Declared captures are what the summary may name and what the event carries, so they must be exactly
// the pattern's named groups; a typo on either side would leave a summary placeholder unfilled.
TEST(BuiltinPacks, PatternsCompileAndDeclareTheirNamedGroups) {
    // Keyword rules must have keywords and no pattern or captures. Every other rule must be a
    // regex whose named groups equal its captures.
    for (const auto& r : all_rules()) {
        SCOPED_TRACE(r.def.id);
        if (r.def.kind == RuleKind::Keyword) {
            EXPECT_FALSE(r.def.pattern.has_value());
            ASSERT_TRUE(r.def.keywords.has_value());
            EXPECT_FALSE(r.def.keywords->empty());
            EXPECT_TRUE(r.def.captures.empty());
            continue;
        }
        ASSERT_EQ(r.def.kind, RuleKind::Regex);
        EXPECT_FALSE(r.def.keywords.has_value());
        ASSERT_TRUE(r.re->ok()) << r.re->error();
        std::vector<std::pair<int, std::string>> groups;
        for (const auto& [name, index] : r.re->NamedCapturingGroups()) groups.emplace_back(index, name);
        // Sorting by group index puts the names in pattern order, so captures must match in order
        // as well as in content.
        std::sort(groups.begin(), groups.end());
        std::vector<std::string> names;
        for (const auto& g : groups) names.push_back(g.second);
        EXPECT_EQ(names, r.def.captures);
        // Equal counts mean no group in the pattern is unnamed.
        EXPECT_EQ(r.re->NumberOfCapturingGroups(), static_cast<int>(names.size())) << "unnamed group";
        const std::string& summary = r.def.summary_template;
        // Walks each ${name} placeholder. In "x ${a} y", at is 2 and end is 5, so substr(4, 1)
        // gives "a". A placeholder with no closing brace fails the test.
        for (std::size_t at = summary.find("${"); at != std::string::npos; at = summary.find("${", at + 2)) {
            std::size_t end = summary.find('}', at);
            ASSERT_NE(end, std::string::npos);
            std::string name = summary.substr(at + 2, end - at - 2);
            EXPECT_TRUE(std::find(names.begin(), names.end(), name) != names.end()) << name;
        }
    }
}

// The import skips a rule that fails validation, as shipped or after activation sets it active.
TEST(BuiltinPacks, EveryRulePassesValidationAsShippedAndActivated) {
    for (const auto& r : all_rules()) {
        SCOPED_TRACE(r.def.id);
        auto shipped = r.def.validate();
        EXPECT_TRUE(shipped.has_value()) << shipped.error().display();
        // Validates a copy with its status forced to Active, as activation on import would; the
        // shared rule is left unchanged.
        core::RuleDefinition active = r.def;
        active.status = core::RuleStatus::Active;
        auto activated = active.validate();
        EXPECT_TRUE(activated.has_value()) << activated.error().display();
    }
}

TEST(BuiltinPacks, RuleExamplesHoldTheirExpectation) {
    std::size_t checked = 0;
    for (const auto& r : all_rules()) {
        for (const auto& ex : r.def.examples) {
            SCOPED_TRACE(r.def.id + ": " + ex.input);
            CaptureRun got = run(r, ex.input);
            ++checked;
            // A NoMatch expectation carries its own match flag, which is compared directly with
            // the result.
            if (const auto* no = std::get_if<core::RuleExampleExpect::NoMatch>(&ex.expect.shape)) {
                EXPECT_EQ(got.matched, no->match);
                continue;
            }
            const auto& expect = std::get<core::RuleExampleExpect::Match>(ex.expect.shape);
            ASSERT_TRUE(got.matched);
            if (expect.kind) {
                EXPECT_EQ(*expect.kind, r.def.event_kind);
            }
            // operator[] yields an empty string for a group that did not capture, so a missing
            // capture shows up as a value mismatch.
            for (const auto& [name, value] : expect.captures) EXPECT_EQ(got.groups[name], value) << name;
        }
    }
    EXPECT_EQ(checked, 1u);  // only generic.permission-denied ships an example
}

// Real lines that a rule is meant for but does not match on this machine's tools. The patterns stay as
// shipped; these lines record where the tool's wording has moved away from them.
struct KnownMiss {
    const char* rule;
    const char* pack;
    const char* line;
};
// Each entry must be a real fixture line that the rule does not match, which
// KnownMissesAreRealLinesThatDoNotMatch checks. pack names the fixture directory holding the line,
// which need not be the rule's own pack; the apt line for cleanup.space-reclaimed is one such
// case.
const KnownMiss kKnownMisses[] = {
    // bash and dash put the command name before the words; only zsh writes "command not found: NAME".
    {"generic.command-not-found", "generic.terminal", "bash: line 1: nosuchcommand_xyz: command not found"},
    {"generic.command-not-found", "generic.terminal", "sh: 1: nosuchcommand_xyz: not found"},
    // zsh's lower-case wording escapes the case-sensitive keyword.
    {"generic.permission-denied", "generic.terminal", "zsh:1: permission denied: ./script.sh"},
    // rustc 1.95 writes the thread id between the name and "panicked".
    {"cargo.panic", "cargo", "thread 'main' (10981) panicked at src/main.rs:4:21:"},
    {"cargo.panic", "cargo", "thread 'tests::fails' (11042) panicked at src/main.rs:12:18:"},
    // pytest pads the heading with underscores, so the path never ends the line.
    {"pytest.collection-error", "pytest",
     "_______________________ ERROR collecting test_broken.py ________________________"},
    // apt and cargo name the amount before the word, not after it.
    {"cleanup.space-reclaimed", "apt", "After this operation, 1446 kB disk space will be freed."},
    {"cleanup.space-reclaimed", "cleanup", "     Removed 59 files, 16.2MiB total"},
};

// Rules whose tool printed no line of the kind here: there is no docker daemon on the build machine.
const std::set<std::string> kNoRealOutput = {"cleanup.docker-usage"};

// Rules that hit real lines only on the other stream than they declare, so a probe would not fire them.
const std::map<std::string, std::string> kStreamMismatch = {
    {"cleanup.space-reclaimed", "journalctl writes its vacuum summary to stderr"},
};

// Counts each rule's hits over its own pack's fixtures, and the hits on its declared stream; a
// rule with no stream counts every hit. Each exemption table is checked both ways, so an exemption
// that no longer applies fails the test. A rule listed both as a known miss and as a stream
// mismatch is judged only by the mismatch check once it has any hit.
TEST(BuiltinPacks, EveryRuleHitsRealOutputOfItsTool) {
    std::set<std::string> missing_everywhere;
    for (const auto& m : kKnownMisses) missing_everywhere.insert(m.rule);
    for (const auto& r : all_rules()) {
        SCOPED_TRACE(r.def.id);
        std::size_t hits = 0;
        std::size_t on_stream = 0;
        for (const auto& line : fixture_lines(r.pack)) {
            if (!run(r, line.text).matched) continue;
            ++hits;
            if (!r.def.stream || core::stream_name(*r.def.stream) == line.stream) ++on_stream;
        }
        if (kNoRealOutput.contains(r.def.id)) {
            EXPECT_EQ(hits, 0u) << "real output exists now; drop the exemption";
            continue;
        }
        if (hits == 0) {
            EXPECT_TRUE(missing_everywhere.contains(r.def.id))
                << "no real line hit, and no known miss recorded";
            continue;
        }
        if (kStreamMismatch.contains(r.def.id)) {
            EXPECT_EQ(on_stream, 0u) << "hits on its own stream now; drop the exemption";
        } else {
            EXPECT_GT(on_stream, 0u) << "hits only lines of the other stream";
        }
    }
}

TEST(BuiltinPacks, KnownMissesAreRealLinesThatDoNotMatch) {
    for (const auto& m : kKnownMisses) {
        SCOPED_TRACE(std::string(m.rule) + ": " + m.line);
        EXPECT_TRUE(line_in_fixtures(m.pack, m.line));
        // rule_by_id throws for a misspelled rule name, which fails the test.
        EXPECT_FALSE(run(rule_by_id(m.rule), m.line).matched);
    }
}

TEST(BuiltinPacks, KeywordRulesHitThroughTheirKeywords) {
    // Keyword by keyword: which real line carries it ("" = no tool here prints it).
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"generic.permission-denied", "Permission denied", "bash: line 1: ./script.sh: Permission denied"},
        {"generic.permission-denied", "Operation not permitted",
         "bash: line 1: kill: (1) - Operation not permitted"},
        {"apt.requires-root", "are you root?",
         "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), are you root?"},
        {"apt.requires-root", "are you superuser?", ""},  // apt 2.6 has no message with these words
        {"npm.err-generic", "npm error", "npm error code ENOENT"},
        {"npm.err-generic", "npm ERR!", ""},  // npm 11 writes "npm error"; "npm ERR!" is the older form
    };
    // The keyword must be one of the rule's own keywords. The test then counts the fixture lines
    // of the rule's pack that contain it.
    for (const auto& [id, keyword, line] : cases) {
        SCOPED_TRACE(id + " / " + keyword);
        const Rule& r = rule_by_id(id);
        const auto& keywords = r.def.keywords.value();
        ASSERT_TRUE(std::find(keywords.begin(), keywords.end(), keyword) != keywords.end());
        std::size_t carrying = 0;
        for (const auto& l : fixture_lines(r.pack)) carrying += l.text.find(keyword) != std::string::npos;
        // An empty expected line means no fixture line may contain the keyword; once one does,
        // this case must name that line.
        if (line.empty()) {
            EXPECT_EQ(carrying, 0u);
            continue;
        }
        EXPECT_TRUE(line_in_fixtures(r.pack, line));
        EXPECT_NE(line.find(keyword), std::string::npos);
        EXPECT_TRUE(run(r, line).matched);
    }
}

TEST(BuiltinPacks, RealLinesYieldTheExpectedCaptures) {
    struct Case {
        const char* rule;
        const char* line;
        std::map<std::string, std::string> captures;
    };
    // Each line must be a captured fixture line of the rule's pack.
    const std::vector<Case> cases = {
        {"generic.command-not-found",
         "zsh:1: command not found: nosuchcommand_xyz",
         {{"command", "nosuchcommand_xyz"}}},
        {"apt.missing-package",
         "E: Unable to locate package cinderwick-no-such-package",
         {{"package", "cinderwick-no-such-package"}}},
        {"cargo.compile-error",
         "error[E0308]: mismatched types",
         {{"code", "E0308"}, {"message", "mismatched types"}}},
        {"cargo.could-not-compile",
         "error: could not compile `demo_crate` (bin \"demo_crate\") due to 1 previous error",
         {{"crate", "demo_crate"}}},
        {"cargo.warning", "warning: unused variable: `unused`", {{"message", "unused variable: `unused`"}}},
        {"cargo.test-failed",
         "test result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.00s",
         {{"passed", "1"}, {"failed", "1"}}},
        {"cargo.aborting", "error: aborting due to 1 previous error", {{"count", "1"}}},
        {"npm.enoent",
         "npm error enoent Could not read package.json: Error: ENOENT: no such file or directory, open "
         "'/tmp/packs-demo/npmdir/package.json'",
         {{"path", "/tmp/packs-demo/npmdir/package.json"}}},
        {"pytest.failed-summary",
         "========================= 1 failed, 1 passed in 0.01s ==========================",
         {{"count", "1"}}},
        {"gcc.missing-header",
         "missing_header.c:1:10: fatal error: nosuchheader.h: No such file or directory",
         {{"header", "nosuchheader.h"}}},
        {"gcc.missing-header",
         "missing_header.cpp:1:10: fatal error: no_such_header.hpp: No such file or directory",
         {{"header", "no_such_header.hpp"}}},
        {"gcc.undefined-reference",
         "unresolved.c:(.text+0xa): undefined reference to `missing_function'",
         {{"symbol", "missing_function"}}},
        {"gcc.undefined-reference",
         "unresolved.cpp:(.text+0xa): undefined reference to `app::missing_function(int)'",
         {{"symbol", "app::missing_function(int)"}}},
        // make 4.3 puts "file:line: " before the target inside the brackets; the capture keeps it.
        {"make.recipe-error",
         "make: *** [Makefile:4: missing_header.o] Error 1",
         {{"target", "Makefile:4: missing_header.o"}, {"code", "1"}}},
        {"make.recipe-error",
         "make[1]: *** [Makefile:2: all] Error 3",
         {{"target", "Makefile:2: all"}, {"code", "3"}}},
        {"cleanup.disk-usage",
         "/dev/vda        252G   17G   80G  17% /",
         {{"fs", "/dev/vda"},
          {"size", "252G"},
          {"used", "17G"},
          {"avail", "80G"},
          {"pct", "17%"},
          {"mount", "/"}}},
        // The unanchored alternative finds "tmpfs" inside "devtmpfs".
        {"cleanup.disk-usage",
         "devtmpfs         12G     0   12G   0% /dev",
         {{"fs", "tmpfs"},
          {"size", "12G"},
          {"used", "0"},
          {"avail", "12G"},
          {"pct", "0%"},
          {"mount", "/dev"}}},
        {"cleanup.dir-size", "128M\t/usr/share/doc", {{"size", "128M"}, {"path", "/usr/share/doc"}}},
        {"cleanup.fstrim",
         "/: 1.1 GiB (1223225344 bytes) trimmed",
         {{"mount", "/"}, {"human", "1.1 GiB"}, {"bytes", "1223225344"}}},
        {"cleanup.space-reclaimed",
         "Vacuuming done, freed 0B of archived journals from ..",
         {{"amount", "0B"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.rule) + ": " + c.line);
        const Rule& r = rule_by_id(c.rule);
        EXPECT_TRUE(line_in_fixtures(r.pack, c.line)) << "not a captured line";
        CaptureRun got = run(r, c.line);
        ASSERT_TRUE(got.matched);
        // Comparing the whole map means an unexpected extra group fails too, not only a wrong
        // value.
        EXPECT_EQ(got.groups, c.captures);
    }
}

// Lines of the same tools that must stay quiet: a rule that fired on them would flood the agent.
TEST(BuiltinPacks, NeighbouringRealLinesDoNotMatch) {
    // Each line need only exist in some pack's fixtures, not in the tested rule's pack.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"cargo.compile-error",
         "error: could not compile `demo_crate` (bin \"demo_crate\") due to 1 previous error"},
        {"cargo.could-not-compile", "error: test failed, to rerun pass `--bin demo_crate`"},
        {"cargo.test-failed", "test tests::fails ... FAILED"},
        {"make.recipe-error", "make: *** No rule to make target 'nosuch'.  Stop."},
        {"make.recipe-error", "make: Entering directory '/tmp/packs-demo/mk'"},
        {"pytest.failed-summary",
         "=============================== 1 error in 0.05s ==============================="},
        {"apt.missing-package",
         "E: Could not open lock file /var/lib/dpkg/lock-frontend - open (13: Permission denied)"},
        {"gcc.missing-header",
         "broken.c:1:37: error: ‘undeclared_thing’ undeclared (first use in this function)"},
        {"npm.enoent", "npm error path /tmp/packs-demo/npmdir/package.json"},
        {"cleanup.disk-usage", "Filesystem      Size  Used Avail Use% Mounted on"},
        {"cleanup.fstrim", "Vacuuming done, freed 0B of archived journals from .."},
    };
    for (const auto& [id, line] : cases) {
        SCOPED_TRACE(std::string(id) + ": " + line);
        const Rule& r = rule_by_id(id);
        bool real = false;
        // Once one pack holds the line, the || skips reading the remaining packs.
        for (const auto& p : kPackNames) real = real || line_in_fixtures(p, line);
        EXPECT_TRUE(real) << "not a captured line";
        EXPECT_FALSE(run(r, line).matched);
    }
}

}  // namespace
