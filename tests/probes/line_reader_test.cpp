/*
 * Checks the line-reading steps one at a time: LineSplitter cuts fed chunks into lines,
 * decode_line turns a line's bytes into text, and make_frame clips that text into a frame. Each
 * test pins exact byte counts, so the limits show as numbers.
 */
#include "probes/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cw::probes {
namespace {

struct Cut {
    std::string kept;
    bool newline;
    std::uint64_t consumed;
    std::uint64_t discarded;
    friend bool operator==(const Cut&, const Cut&) = default;
};

// Feeds each chunk to one splitter in order, then calls finish so that a last line with no newline
// is recorded too; consumed includes the newline, so "a\nb" gives 2 and then 1.
std::vector<Cut> split(const std::vector<std::string>& chunks) {
    LineSplitter splitter;
    std::vector<Cut> cuts;
    auto record = [&](const RawLine& line) {
        cuts.push_back({std::string(line.kept), line.ended_by_newline, line.consumed, line.discarded});
    };
    for (const auto& chunk : chunks) splitter.feed(chunk, record);
    if (auto last = splitter.finish()) record(*last);
    return cuts;
}

TEST(LineSplitter, CutsLinesAcrossChunks) {
    EXPECT_EQ(split({"a\nb"}), (std::vector<Cut>{{"a", true, 2, 0}, {"b", false, 1, 0}}));
    EXPECT_EQ(split({"ab", "c\n\n", "d", "e\n"}),
              (std::vector<Cut>{{"abc", true, 4, 0}, {"", true, 1, 0}, {"de", true, 3, 0}}));
    EXPECT_EQ(split({"x\n"}), (std::vector<Cut>{{"x", true, 2, 0}}));
    EXPECT_EQ(split({}), (std::vector<Cut>{}));
}

// A 100,000-byte line keeps 65,536 bytes and discards 100,000 − 65,536 = 34,464, while consumed
// still counts all 100,001 bytes; splitting the line across two chunks at byte 70,000 must give
// the same result.
TEST(LineSplitter, KeepsAtMostTheLineLimit) {
    const std::string line(100'000, 'a');
    for (const auto& chunks :
         {std::vector<std::string>{line + "\nz\n"},
          std::vector<std::string>{line.substr(0, 70'000), line.substr(70'000) + "\nz\n"}}) {
        const auto cuts = split(chunks);
        ASSERT_EQ(cuts.size(), 2u);
        EXPECT_EQ(cuts[0].kept.size(), 65'536u);
        EXPECT_EQ(cuts[0].consumed, 100'001u);
        EXPECT_EQ(cuts[0].discarded, 34'464u);
        EXPECT_EQ(cuts[1], (Cut{"z", true, 2, 0}));
    }
}

// Only trailing CRs are stripped, and each invalid byte becomes one U+FFFD.
TEST(DecodeLine, ReplacesInvalidBytesAndStripsTrailingCarriageReturns) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abc\r\r", "abc"}, {"a\rb", "a\rb"}, {"\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"", ""},           {"\r", ""},       {" \t ", " \t "},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(decode_line(bytes), text);
}

TEST(MakeFrame, CutsTextAndCountsClippedBytes) {
    const auto probe = core::ProbeId::generate();
    const std::string long_line(65'536, 'a');
    // The text is clipped to 8,192 bytes, and clipped_bytes adds what the splitter discarded:
    // 65,536 − 8,192 + 34,464 = 91,808, or 57,344 when nothing was discarded.
    const auto process_frame = make_frame(long_line, 1, std::nullopt, core::Stream::Stdout, probe, 34'464);
    EXPECT_EQ(process_frame.text.size(), 8192u);
    EXPECT_EQ(process_frame.clipped_bytes, 91'808u);
    EXPECT_EQ(make_frame(long_line, 1, 0, core::Stream::File, probe, 0).clipped_bytes, 57'344u);

    // 8,190 bytes plus a 3-byte character make 8,193; the character is not split, so all three of
    // its bytes are clipped.
    const auto wide =
        make_frame(std::string(8190, 'x') + "\xe2\x82\xac", 3, 40, core::Stream::File, probe, 0);
    EXPECT_EQ(wide.text, std::string(8190, 'x'));
    EXPECT_EQ(wide.clipped_bytes, 3u);
    EXPECT_EQ(wide.line, 3u);
    EXPECT_EQ(wide.byte_offset, 40u);
    EXPECT_EQ(wide.stream, core::Stream::File);
    EXPECT_EQ(wide.probe_id, probe);

    // A discarded count beyond 32 bits saturates at UINT32_MAX.
    EXPECT_EQ(make_frame("a", 1, {}, core::Stream::Stdout, probe, UINT64_MAX).clipped_bytes, UINT32_MAX);
}

}  // namespace
}  // namespace cw::probes
