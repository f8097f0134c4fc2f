#include "sifters/literal_finder.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

// A namespace of its own: the test sources are compiled in batches (unity builds).
namespace cw::sifters::literal_finder_test {
namespace {

using Path = LiteralFinder::Path;
using Found = LiteralFinder::Found;

std::vector<Path> paths_here() {
    std::vector<Path> paths;
    for (const Path path : {Path::Scalar, Path::Avx2, Path::Avx512}) {
        if (LiteralFinder::runs(path)) paths.push_back(path);
    }
    return paths;
}

std::string path_name(Path path) {
    return path == Path::Scalar ? "scalar" : path == Path::Avx2 ? "AVX2" : "AVX-512";
}

std::string shape_name(std::optional<LiteralFinder::Shape> shape) {
    if (!shape) return "its own shape";
    return std::to_string(shape->width) + " bytes, " + std::to_string(shape->buckets) + " buckets";
}

std::optional<LiteralFinder> finder_of(const std::vector<RequiredLiteral>& literals,
                                       std::optional<LiteralFinder::Shape> shape) {
    return shape ? LiteralFinder::build(literals, *shape) : LiteralFinder::build(literals);
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
}

/// Every occurrence of every literal by a plain byte search, sorted.
Found plain_search(const std::vector<RequiredLiteral>& literals, std::string_view text) {
    const std::string folded = lowered(text);
    Found out;
    for (std::size_t i = 0; i < literals.size(); ++i) {
        const std::string_view in = literals[i].caseless ? std::string_view(folded) : text;
        const std::string& literal = literals[i].text;
        for (std::size_t at = in.find(literal); at != std::string_view::npos; at = in.find(literal, at + 1))
            out.emplace_back(static_cast<std::uint32_t>(at + literal.size() - 1),
                             static_cast<std::uint32_t>(i));
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct LiteralSet {
    std::string name;
    std::vector<RequiredLiteral> literals;
};

std::vector<RequiredLiteral> many_words(std::size_t count) {
    // Words of 2 to 12 letters, digits and punctuation, from a fixed seed: buckets shared by many.
    std::mt19937 random(4242);
    const std::string bytes = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789:!/ _-";
    std::vector<RequiredLiteral> out;
    while (out.size() < count) {
        std::string word;
        const std::size_t size = 2 + random() % 11;
        for (std::size_t i = 0; i < size; ++i) word += bytes[random() % bytes.size()];
        const bool caseless = random() % 4 == 0;
        out.push_back({caseless ? lowered(word) : word, caseless});
    }
    return out;
}

std::vector<LiteralSet> literal_sets() {
    return {
        {"one byte", {{"e", false}}},
        {"short ones", {{"x", false}, {"!", false}, {"ab", false}, {"Q:", false}}},
        {"nested and overlapping",
         {{"aaa", false},
          {"aa", false},
          {"abab", false},
          {"bab", false},
          {"error", false},
          {"err", false},
          {"rror", false},
          {"error: x", false}}},
        {"case senses",
         {{"error", true},
          {"Warning", false},
          {"FATAL", false},
          {"k8s", true},
          {"not found", true},
          {"e", true},
          {"Q", false}}},
        {"bytes past ASCII",
         {{"\xC3\xA9t\xC3\xA9", false},
          {"\xFF\xFE", false},
          {"caf\xC3\xA9", true},
          {"\x80", false},
          {"\xE2\x84\xAA", false}}},
        {"long ones",
         {{"segmentation fault (core dumped)", false},
          {"ENOENT: no such file or directory, open", false},
          {"undefined reference to", true},
          {"0123456789abcdef", false},
          {"abcdefgh", false},
          {"abcdefghi", false}}},
        {"repeated", {{"fail", false}, {"fail", false}, {"fail", true}, {"ok", false}, {"fail", false}}},
        {"many", many_words(LiteralFinder::MAX_LITERALS)},
    };
}

/// Each set in each shape (every shape is code of its own), and as the finder chooses.
std::vector<std::pair<LiteralSet, std::optional<LiteralFinder::Shape>>> sets_in_every_shape() {
    std::vector<std::pair<LiteralSet, std::optional<LiteralFinder::Shape>>> out;
    for (const LiteralSet& set : literal_sets()) {
        out.emplace_back(set, std::nullopt);
        for (const auto shape : LiteralFinder::SHAPES) out.emplace_back(set, shape);
    }
    return out;
}

/// How the literal is written into the text: in another case where it is caseless.
std::string written(const RequiredLiteral& literal, std::size_t turn) {
    std::string out = literal.text;
    if (!literal.caseless) return out;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if ((i + turn) % 2 == 0 && out[i] >= 'a' && out[i] <= 'z') out[i] = static_cast<char>(out[i] - 32);
    }
    return out;
}

/// Finds in `text` copied to `offset` past a 64-byte boundary, on `path`, and compares with the plain
/// search; the first few differences are noted.
struct Grid {
    explicit Grid(const LiteralFinder& finder) : finder(finder) {}

    const LiteralFinder& finder;
    alignas(64) std::array<char, 64 + 4096> buffer{};
    Found found;
    std::uint64_t scans = 0;
    std::uint64_t wrong = 0;
    std::vector<std::string> notes;

    void scan(std::string_view text, std::size_t offset, Path path, const Found& expected) {
        char* at = buffer.data() + offset;
        std::memcpy(at, text.data(), text.size());
        found.clear();
        finder.find(std::string_view(at, text.size()), found, path);
        std::sort(found.begin(), found.end());
        ++scans;
        if (found == expected) return;
        ++wrong;
        if (notes.size() < 5) {
            notes.push_back(path_name(path) + ", " + std::to_string(text.size()) + " bytes at offset " +
                            std::to_string(offset) + ": found " + std::to_string(found.size()) +
                            " occurrences, the plain search " + std::to_string(expected.size()));
        }
    }
};

// Each literal of each set after 0 to 130 filler bytes and before 0 to 66 (every place of it in a block
// of 64 and every length of a block's tail), the buffer's address offset turning through every value of
// a 64-byte block, on every path this CPU runs; each scan must give exactly what a plain byte search
// gives.
TEST(LiteralFinder, FindsWhatAPlainSearchFindsAtEveryPlacement) {
    const std::vector<Path> paths = paths_here();
    const std::string filler = "x-y z.0123:ab\tQ";
    std::size_t turn = 0;
    for (const auto& [set, shape] : sets_in_every_shape()) {
        const auto finder = finder_of(set.literals, shape);
        ASSERT_TRUE(finder.has_value()) << set.name;
        Grid grid(*finder);
        // The many literals' set is placed by a few of them.
        const std::size_t placed = std::min<std::size_t>(set.literals.size(), 6);
        std::string text;
        for (std::size_t index = 0; index < placed; ++index) {
            for (std::size_t before = 0; before <= 130; ++before) {
                for (const std::size_t after :
                     {0, 1, 2, 3, 5, 8, 13, 29, 30, 31, 32, 33, 61, 62, 63, 64, 65, 66}) {
                    text.clear();
                    for (std::size_t i = 0; i < before; ++i) text += filler[(i + turn) % filler.size()];
                    text += written(set.literals[index], turn);
                    for (std::size_t i = 0; i < after; ++i) text += filler[(i * 7 + turn) % filler.size()];
                    const Found expected = plain_search(set.literals, text);
                    for (const Path path : paths) grid.scan(text, (turn * 37) % 64, path, expected);
                    ++turn;
                }
            }
        }
        EXPECT_EQ(grid.wrong, 0u) << set.name << " (" << shape_name(shape) << "): " << grid.wrong << " of "
                                  << grid.scans << " scans differ"
                                  << (grid.notes.empty() ? "" : "; " + grid.notes.front());
        for (std::size_t i = 1; i < grid.notes.size(); ++i)
            ADD_FAILURE() << set.name << ": " << grid.notes[i];
    }
}

// Random texts of 0 to 700 bytes (empty and tiny ones many times over): the literals written whole, in
// other cases, cut short, run into one another and overlapping, among filler that holds their bytes
// and bytes past ASCII.
TEST(LiteralFinder, FindsWhatAPlainSearchFindsInRandomText) {
    const std::vector<Path> paths = paths_here();
    std::mt19937 random(20261217);
    for (const auto& [set, shape] : sets_in_every_shape()) {
        const auto finder = finder_of(set.literals, shape);
        ASSERT_TRUE(finder.has_value()) << set.name;
        Grid grid(*finder);
        std::string bytes = "xyz \n:.-_";
        for (const auto& literal : set.literals) bytes += literal.text;
        bytes += "\x80\xC3\xA9\xFF";
        for (int round = 0; round < 400; ++round) {
            const std::size_t size = round < 100 ? static_cast<std::size_t>(round % 10) : random() % 700;
            std::string text;
            while (text.size() < size) {
                if (random() % 5 == 0) {
                    std::string literal = written(set.literals[random() % set.literals.size()], random());
                    if (random() % 4 == 0) literal.resize(literal.size() - 1);
                    text += literal;
                } else {
                    text += bytes[random() % bytes.size()];
                }
            }
            text.resize(size);
            const Found expected = plain_search(set.literals, text);
            for (const Path path : paths) grid.scan(text, random() % 64, path, expected);
        }
        EXPECT_EQ(grid.wrong, 0u) << set.name << " (" << shape_name(shape) << "): " << grid.wrong << " of "
                                  << grid.scans << " scans differ"
                                  << (grid.notes.empty() ? "" : "; " + grid.notes.front());
    }
}

// A text ending right where a page that cannot be read begins: the vector paths read nothing past the
// text (a read there would end the test).
TEST(LiteralFinder, ReadsNothingPastTheText) {
    const std::vector<RequiredLiteral> literals = {{"tail", false}, {"z", false}, {"ab", true}};
    const auto finder = LiteralFinder::build(literals);
    ASSERT_TRUE(finder.has_value());
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* mapped = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    char* const guard = static_cast<char*>(mapped) + page;
    ASSERT_EQ(::mprotect(guard, page, PROT_NONE), 0);
    for (const Path path : paths_here()) {
        for (std::size_t size = 0; size <= 200; ++size) {
            std::string text(size, 'q');
            for (std::size_t i = 0; i + 4 <= size; i += 9) text.replace(i, 4, i % 2 == 0 ? "tail" : "xAbz");
            char* const at = guard - size;
            std::memcpy(at, text.data(), size);
            Found found;
            finder->find(std::string_view(at, size), found, path);
            std::sort(found.begin(), found.end());
            EXPECT_EQ(found, plain_search(literals, text)) << path_name(path) << ", " << size << " bytes";
        }
    }
    ::munmap(mapped, 2 * page);
}

TEST(LiteralFinder, TakesOnlyWhatItCanFind) {
    EXPECT_FALSE(LiteralFinder::build({}).has_value());
    EXPECT_FALSE(LiteralFinder::build({{"error", false}, {"", false}}).has_value());
    EXPECT_FALSE(LiteralFinder::build(many_words(LiteralFinder::MAX_LITERALS + 1)).has_value());
    // Repeats count once.
    const std::vector<RequiredLiteral> words = many_words(LiteralFinder::MAX_LITERALS);
    std::vector<RequiredLiteral> repeated = words;
    repeated.insert(repeated.end(), words.begin(), words.begin() + 10);
    const auto finder = LiteralFinder::build(repeated);
    ASSERT_TRUE(finder.has_value());
    EXPECT_EQ(finder->distinct(), LiteralFinder::MAX_LITERALS);
    // A caseless literal given in capitals is found in either case all the same.
    const auto capitals = LiteralFinder::build({{"ERROR", true}});
    ASSERT_TRUE(capitals.has_value());
    Found found;
    capitals->find("an Error and an error", found, Path::Scalar);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (Found{{7, 0}, {20, 0}}));
}

// Where it beats the library: for many literals, or for a few of which one is frequent, but not for a
// few rare ones, and never on the scalar path.
TEST(LiteralFinder, IsWorthTakingForManyLiteralsOrFrequentOnes) {
    const auto worth = [](const std::vector<RequiredLiteral>& literals, Path path) {
        const auto finder = LiteralFinder::build(literals);
        return finder.has_value() && finder->worth_taking(path);
    };
    const std::vector<RequiredLiteral> many = many_words(8);
    const std::vector<RequiredLiteral> rare = {{"panic", false}, {"fatal", true}, {"0x_", false}};
    const std::vector<RequiredLiteral> frequent = {{"panic", false}, {"e", false}, {" ", false}};
    for (const Path path : {Path::Avx2, Path::Avx512}) {
        EXPECT_TRUE(worth(many, path)) << path_name(path);
        EXPECT_TRUE(worth(frequent, path)) << path_name(path);
        EXPECT_FALSE(worth(rare, path)) << path_name(path);
    }
    EXPECT_FALSE(worth(many, Path::Scalar));
    EXPECT_FALSE(worth(frequent, Path::Scalar));
}

}  // namespace
}  // namespace cw::sifters::literal_finder_test
