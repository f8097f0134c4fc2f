// Perl classes in rule patterns take their Unicode meaning; \b stays ASCII.
#include <gtest/gtest.h>

#include "rule_fixtures.h"
#include "sifters/matching.h"

namespace cw::sifters {
namespace {

using testing::frame;
using testing::regex_rule;

struct ClassCase {
    const char* pattern;
    const char* line;
    bool matches;
};

TEST(UnicodeClasses, PerlClassesInAndOutOfClassesOverAsciiAndOtherText) {
    const ClassCase cases[] = {
        {"^\\w+$", "caf\xc3\xa9", true},       // é is a letter
        {"^\\w+$", "snake_case42", true},      // ASCII words as before
        {"^\\w+$", "a-b", false},              // "-" is no word character
        {"^\\w+$", "x\xe2\x80\xbfy", true},    // U+203F undertie: connector punctuation
        {"^\\W$", "\xc3\xa9", false},          // é is no non-word character
        {"^\\W$", "\xe2\x80\x94", true},       // an em dash is
        {"^\\d+$", "\xd9\xa3\xd9\xa4", true},  // Arabic-Indic digits
        {"^\\d+$", "42", true},
        {"^\\D$", "\xd9\xa3", false},
        {"^\\D$", "x", true},
        {"a\\sb",
         "a\xc2\xa0"
         "b",
         true},  // a no-break space
        {"a\\sb", "a\tb", true},
        {"a\\Sb",
         "a\xc2\xa0"
         "b",
         false},
        {"a\\Sb",
         "a\xc3\xa9"
         "b",
         true},
        {"^[\\w.]+$", "na\xc3\xafve.txt", true},  // inside a class
        {"^[^\\w]+$", "\xc3\xa9", false},         // negated class
        {"^[\\W]$", "\xc3\xa9", false},           // negated form inside a class
        {"^[\\W]$", "!", true},
        {"^[\\Wx]+$", "x!", true},
        {"^[\\S]+$", "caf\xc3\xa9", true},
        {"^[\\S]+$",
         "a\xe3\x80\x80"
         "b",
         false},  // U+3000 ideographic space
        {"^[^\\s]+$", "a\xc2\xa0", false},
        {"^[\\d\\s]+$", "\xd9\xa3 4", true},
        {"\\bcaf", "x caf", true},        // \b as ASCII: between " " and "c"
        {"caf\\b", "caf\xc3\xa9", true},  // and between "f" and é, which ASCII does not know
        {"\\Q\\w\\E", "\\w", true},       // quoted text is not a class
        {"[[:alpha:]\\d]+", "\xd9\xa3", true},
    };
    for (const auto& c : cases) {
        auto compiled = compile(std::vector<core::RuleDefinition>{regex_rule("r", c.pattern)});
        ASSERT_TRUE(compiled.has_value()) << c.pattern << ": " << compiled.error().display();
        const auto events = match_line(**compiled, frame(c.line), core::BucketId::generate());
        EXPECT_EQ(!events.empty(), c.matches) << c.pattern << " on " << c.line;
    }
}

TEST(UnicodeClasses, TheStoredPatternKeepsItsText) {
    auto compiled =
        compile(std::vector<core::RuleDefinition>{regex_rule("r", "^(?P<w>\\w+)$", {"w"}, "${w}")});
    ASSERT_TRUE(compiled.has_value());
    EXPECT_EQ(*(*compiled)->regex_rules[0].rule.pattern, "^(?P<w>\\w+)$");
    const auto events = match_line(**compiled, frame("caf\xc3\xa9"), core::BucketId::generate());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].summary, "caf\xc3\xa9");
}

}  // namespace
}  // namespace cw::sifters
