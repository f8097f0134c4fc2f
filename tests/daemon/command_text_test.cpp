/*
 * Checks the daemon's command helpers: the shell interpreter lookup, the cutting of audit subjects
 * and argv metadata to byte limits without splitting a UTF-8 character, JSON quoting that stops
 * before a limit, and the compiled rule cache. Each test calls a helper directly and compares the
 * exact string, size or pointer it returns. The cache tests hold and release the returned shared
 * pointers, showing that a set stays cached while someone holds it, and that the set asked for
 * last stays cached even with no holder.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "daemon/services/command_audit.h"
#include "daemon/services/compiled_rule_cache.h"
#include "daemon/services/shell_interpreters.h"
#include "platform/utf8.h"
#include "sifters/rule_fixtures.h"
#include "store/audit.h"

namespace cw::daemon {
namespace {

TEST(ShellInterpreters, TableByExactNameAndExeIgnoringCase) {
    const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
        {"bash", "bash"},       {"busybox", "busybox"}, {"CMD.EXE", "cmd.exe"}, {"Pwsh.Exe", "pwsh.exe"},
        {"cmd.exe", "cmd.exe"}, {"BASH", std::nullopt}, {"Bash", std::nullopt}, {"bash.exe", std::nullopt},
        {"CMD", std::nullopt},  {"shx", std::nullopt},  {"", std::nullopt},
    };
    for (const auto& [program, entry] : cases) {
        EXPECT_EQ(command::shell_interpreter(program), entry) << program;
    }
}

TEST(CommandAuditText, SubjectAndItemsCutAtCharacterBoundaries) {
    const std::string accents(300, 'x');
    std::string wide;
    for (int i = 0; i < 100; ++i) wide += "\xC3\xA9";  // 200 bytes of two-byte characters
    EXPECT_EQ(command::audit_subject({}), "");
    // A 300-byte ASCII argument is cut to 256 bytes.
    EXPECT_EQ(command::audit_subject({accents}).size(), 256u);
    // One x, then 200 two-byte characters: characters start at bytes 0, 1, 3, 5, and so on. Byte
    // 256 falls inside a character, so the cut steps back to 255.
    const auto subject = command::audit_subject({"x" + wide + wide});  // 401 bytes, boundaries at odd counts
    EXPECT_EQ(subject.size(), 255u);
    EXPECT_TRUE(platform::is_valid_utf8(subject));
    // Each argv item is cut to 128 bytes, so the 300 x's keep 128.
    EXPECT_EQ(command::argv_metadata({"a", accents}), R"({"argv":["a",")" + std::string(128, 'x') + R"("]})");
    // One x plus 63 two-byte characters is 127 bytes. One more character would make 129 bytes,
    // which is past 128, so the cut stops at 127.
    EXPECT_EQ(command::argv_metadata({"x" + wide}),
              std::string(R"({"argv":["x)") + wide.substr(0, 126) + R"("]})");
}

TEST(CommandAuditText, MetadataFitsTheStoreAndCountsWhatItLeftOut) {
    // 40 items of 128 bytes each become 768 bytes once escaped, so the list must be cut to fit the
    // store limit.
    const std::vector<std::string> quoted(40, std::string(128, '\x01'));  // every byte escapes to six
    for (const auto& argv : {std::vector<std::string>(256, std::string(128, 'y')), quoted}) {
        const auto metadata = command::argv_metadata(argv);
        EXPECT_LE(metadata.size(), store::MAX_AUDIT_METADATA_BYTES);
        const auto at = metadata.find(R"("argv_truncated":)");
        ASSERT_NE(at, std::string::npos) << metadata.substr(0, 80);
        // Adding 17 skips the key text "argv_truncated": so that stoul reads the count.
        const auto left_out = std::stoul(metadata.substr(at + 17));
        // Four quotes belong to the keys argv and argv_truncated, and each kept item adds two
        // more. Neither y nor the escaped \x01 items contain a raw quote, so the remaining quotes
        // halved give the number of items kept.
        const auto kept = static_cast<std::size_t>(std::count(metadata.begin(), metadata.end(), '"') - 4) / 2;
        EXPECT_EQ(kept + left_out, argv.size());
        EXPECT_GT(kept, 0u);
    }
    // A list that fits exactly is not marked.
    EXPECT_EQ(command::argv_metadata({"a", "b"}), R"({"argv":["a","b"]})");
}

TEST(CommandAuditText, QuotedWithinCutsBeforeTheLimit) {
    // The limit counts the two quotes, so abcdef within 5 keeps three characters.
    EXPECT_EQ(command::quoted_within("abc", 5), R"("abc")");
    EXPECT_EQ(command::quoted_within("abcdef", 5), R"("abc")");
    // The newline escapes to two bytes, so quoting "a\n" would take 5 bytes and only a fits in 4.
    EXPECT_EQ(command::quoted_within("a\nb", 4), R"("a")");
    // Both characters quoted would take 6 bytes. One character quoted takes 4, and the second
    // character is dropped whole rather than split.
    EXPECT_EQ(command::quoted_within("\xC3\xA9\xC3\xA9", 5), "\"\xC3\xA9\"");
}

TEST(CompiledRuleCache, EqualListsShareOneSetWhileItIsHeld) {
    CompiledRuleCache cache;
    const std::vector<core::RuleDefinition> a{sifters::testing::keyword_rule("a", {"x"})};
    auto b = a;
    b[0].keywords = {{"y"}};
    // get returns an optional holding a shared pointer; equal rule lists get the same compiled
    // set.
    auto first = cache.get(a);
    auto second = cache.get(a);
    auto other = cache.get(b);
    ASSERT_TRUE(first && second && other);
    EXPECT_EQ(first->get(), second->get());
    EXPECT_NE(first->get(), other->get());
    // The two different lists give two entries.
    EXPECT_EQ(cache.size(), 2u);
    first->reset();
    second->reset();
    EXPECT_EQ(cache.size(), 1u);  // a set nobody holds is gone
    const std::vector<core::RuleDefinition> bad{sifters::testing::regex_rule("bad", "(")};
    // A regex that does not compile makes get return an empty optional instead of a set.
    EXPECT_FALSE(cache.get(bad).has_value());
}

// Ended probes let go of their sets: commands run one after another with the same rules still share one.
TEST(CompiledRuleCache, TheSetAskedForLastOutlivesItsHolders) {
    CompiledRuleCache cache;
    const std::vector<core::RuleDefinition> a{sifters::testing::keyword_rule("a", {"x"})};
    auto b = a;
    b[0].keywords = {{"y"}};
    auto first = cache.get(a).value();
    // The weak pointer watches the set without keeping it alive, so it shows what the cache itself
    // keeps.
    const std::weak_ptr<const sifters::CompiledRuleSet> held = first;
    first.reset();
    // With no outside holder left, asking again returns the same set, because the cache keeps the
    // set asked for last.
    EXPECT_EQ(cache.get(a).value().get(), held.lock().get());
    EXPECT_EQ(cache.size(), 1u);
    (void)cache.get(b);
    EXPECT_TRUE(held.expired());  // only the last one is kept
}

}  // namespace
}  // namespace cw::daemon
