#include "probes/line_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace cw::probes {
namespace {

struct Index {
    std::vector<std::uint32_t> newlines;
    bool ascii = true;
    friend bool operator==(const Index&, const Index&) = default;
};

Index plain_index(std::string_view chunk) {
    Index index;
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        if (chunk[i] == '\n') index.newlines.push_back(static_cast<std::uint32_t>(i));
        if (static_cast<unsigned char>(chunk[i]) >= 0x80) index.ascii = false;
    }
    return index;
}

// One index kept for every read, as the pipeline keeps it: each read's positions replace the last's.
Index index_with(LineIndex& line_index, LineIndexCode code, std::string_view chunk) {
    Index index;
    index.ascii = line_index.index(code, chunk);
    const auto newlines = line_index.newlines();
    index.newlines.assign(newlines.begin(), newlines.end());
    return index;
}

const char* name_of(LineIndexCode code) {
    switch (code) {
        case LineIndexCode::Portable:
            return "portable";
        case LineIndexCode::Avx2:
            return "avx2";
        case LineIndexCode::Avx512:
            return "avx512";
    }
    return "?";
}

// Every code this CPU runs against a byte-by-byte walk: every size up to a few vector widths past 128
// bytes at every address within a 64-byte block, with newlines from none to every byte and a byte past
// ASCII at each place (or none), then large random reads; one index each, read after read, given back
// halfway.
TEST(LineIndex, EveryCodeAgreesWithAPlainWalk) {
    std::vector<LineIndexCode> codes;
    std::vector<LineIndex> indexes(3);
    for (const auto code : {LineIndexCode::Portable, LineIndexCode::Avx2, LineIndexCode::Avx512}) {
        if (runs(code)) codes.push_back(code);
    }
    ASSERT_TRUE(runs(best_line_index_code()));
    std::mt19937 random(47);
    std::string buffer(64 + 70'000 + 64, 'x');
    std::size_t cases = 0;
    const auto check = [&](std::size_t offset, std::size_t size) {
        const std::string_view chunk(buffer.data() + offset, size);
        const Index expected = plain_index(chunk);
        for (const auto code : codes) {
            ASSERT_EQ(index_with(indexes[static_cast<std::size_t>(code)], code, chunk), expected)
                << name_of(code) << " at offset " << offset << ", " << size << " bytes";
        }
        ++cases;
    };
    for (const int density : {0, 1, 8, 40, 100}) {  // percent of newlines
        for (std::size_t size = 0; size <= 200; ++size) {
            for (std::size_t offset = 0; offset < 64; ++offset) {
                for (std::size_t i = 0; i < size; ++i) {
                    const bool newline = static_cast<int>(random() % 100) < density;
                    buffer[offset + i] = newline ? '\n' : static_cast<char>('a' + random() % 26);
                }
                check(offset, size);
                if (size > 0) {
                    const std::size_t high = random() % size;
                    const char kept = buffer[offset + high];
                    buffer[offset + high] = static_cast<char>(0x80 + random() % 128);
                    check(offset, size);
                    buffer[offset + high] = kept;
                }
            }
        }
    }
    for (auto& index : indexes) index.release();
    for (int round = 0; round < 20; ++round) {
        const std::size_t offset = random() % 64;
        const std::size_t size = 60'000 + random() % 10'000;
        for (std::size_t i = 0; i < size; ++i) {
            const auto roll = random() % 1000;
            buffer[offset + i] = roll < 15 ? '\n' : roll == 999 && round % 2 == 0 ? '\xe2' : 'y';
        }
        check(offset, size);
    }
    EXPECT_GT(cases, 100'000u);
}

}  // namespace
}  // namespace cw::probes
