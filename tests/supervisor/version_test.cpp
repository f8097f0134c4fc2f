/*
 * Checks parse_version against a table of inputs, and checks that VersionTriple orders by major,
 * then minor, then patch. The table pins the parser's edges: surrounding whitespace (Unicode
 * spaces included) and any number of lowercase v prefixes are dropped. A missing patch becomes 0,
 * a dash suffix or fourth part is ignored, a single leading plus on a part is accepted, and each
 * part must fit in 64 bits.
 */
#include "supervisor/version.h"

#include <gtest/gtest.h>

#include <string>

namespace cw::supervisor {
namespace {

TEST(ParseVersion, Table) {
    // An empty optional marks the inputs the parser must reject.
    const std::optional<VersionTriple> invalid;
    const struct {
        std::string text;
        std::optional<VersionTriple> expected;
    } cases[] = {
        {"0.1.46", VersionTriple{0, 1, 46}},
        {"v1.2.3", VersionTriple{1, 2, 3}},
        {"vv1.2.3", VersionTriple{1, 2, 3}},
        {" \tv1.2.3\n", VersionTriple{1, 2, 3}},
        {"\xe3\x80\x80"
         "1.2.3\xc2\xa0",
         VersionTriple{1, 2, 3}},  // ideographic and no-break spaces
        {"V1.2.3", invalid},
        {"v 1.2.3", invalid},
        {"1.2", VersionTriple{1, 2, 0}},
        {"1.2-rc1", VersionTriple{1, 2, 0}},
        {"1.2.3-beta", VersionTriple{1, 2, 3}},
        {"1.2.3-", VersionTriple{1, 2, 3}},
        {"1.2.3+build", invalid},
        {"+1.2.3", VersionTriple{1, 2, 3}},
        {"1.2.+3", VersionTriple{1, 2, 3}},
        {"+.1.2", invalid},
        {"++1.2", invalid},
        {"1", invalid},
        {"1.", invalid},
        {"1..3", invalid},
        {"1.2.", invalid},
        {"1.2.-3", invalid},
        {"-1.2.3", invalid},
        {"1.2.3.4", VersionTriple{1, 2, 3}},
        {"1.2.3.x", VersionTriple{1, 2, 3}},
        {"1-2.3", VersionTriple{1, 3, 0}},
        {"01.02.03", VersionTriple{1, 2, 3}},
        {"18446744073709551615.0.0", VersionTriple{18446744073709551615ull, 0, 0}},
        {"18446744073709551616.0.0", invalid},
        {"", invalid},
        {"release", invalid},
    };
    // The input is printed in quotes on failure so that differences in whitespace stay visible.
    for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.expected) << '"' << c.text << '"';
}

TEST(ParseVersion, TriplesCompareMajorFirst) {
    EXPECT_LT((VersionTriple{0, 1, 45}), (VersionTriple{0, 1, 46}));
    EXPECT_LT((VersionTriple{0, 9, 99}), (VersionTriple{1, 0, 0}));
    // A two-part version equals the same triple with a zero patch.
    EXPECT_EQ((VersionTriple{1, 2, 0}), *parse_version("1.2"));
}

}  // namespace
}  // namespace cw::supervisor
