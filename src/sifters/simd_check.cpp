#include "sifters/simd_check.h"

#include <hs/hs.h>

#include <array>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "sifters/line_scanner.h"

namespace cw::sifters {
namespace {

struct Literal {
    std::string_view text;  // as the scanner gets it (lower case when caseless)
    bool caseless = false;
    std::string_view placed;  // as it is written into the buffer
};

struct LiteralSet {
    std::vector<Literal> literals;
    std::vector<std::size_t> placed;  // which literals are placed in the grid
};

// Sets the library compiles into different engines (two or three short literals, many of mixed
// lengths), in both case senses.
std::vector<LiteralSet> check_sets() {
    std::vector<LiteralSet> sets;
    sets.push_back({{{"error", false, "error"}, {"warning", false, "warning"}}, {0, 1}});
    sets.push_back({{{"FAIL", false, "FAIL"}, {"PASS", false, "PASS"}}, {0, 1}});
    sets.push_back({{{"ERROR", false, "ERROR"}, {"WARN", false, "WARN"}}, {0, 1}});
    sets.push_back({{{"error", true, "ERROR"}, {"Warning", false, "Warning"}}, {0, 1}});
    sets.push_back(
        {{{"error", false, "error"}, {"fatal", true, "FaTaL"}, {"panic", false, "panic"}}, {1, 2}});
    sets.push_back({{{"E:", false, "E:"},
                     {"FAILED", false, "FAILED"},
                     {"Traceback", false, "Traceback"},
                     {"abort", true, "ABORT"},
                     {"assert", false, "assert"},
                     {"denied", false, "denied"},
                     {"error", false, "error"},
                     {"fatal", false, "fatal"},
                     {"not found", false, "not found"},
                     {"npm ERR!", false, "npm ERR!"},
                     {"panic", false, "panic"},
                     {"segmentation fault", true, "Segmentation fault"},
                     {"timeout", false, "timeout"},
                     {"undefined reference", false, "undefined reference"},
                     {"warning", false, "warning"}},
                    {0, 3, 11}});
    return sets;
}

constexpr std::size_t kMaxBefore = 300;
constexpr std::size_t kMaxAfter = 40;
constexpr std::size_t kAlign = 64;

}  // namespace

SimdCheck run_simd_check() {
    const auto start = std::chrono::steady_clock::now();
    SimdCheck check;
    check.runs = hs_valid_platform() == HS_SUCCESS;
    if (!check.runs) return check;

    alignas(kAlign) std::array<char, kAlign + kMaxBefore + kMaxAfter + 64> buffer;
    std::vector<std::uint32_t> hits;
    ScanScratch scratch;
    std::uint64_t turn = 0;
    for (const LiteralSet& set : check_sets()) {
        std::vector<RequiredLiteral> literals;
        for (const Literal& literal : set.literals)
            literals.push_back(RequiredLiteral{std::string(literal.text), literal.caseless});
        const auto scanner =
            LineScanner::build(std::move(literals), {}, false, LineScanner::Engine::SimdUnchecked);
        if (scanner->engine() != LineScanner::Engine::Simd) {
            // A set the library refuses is scanned by the automaton anyway.
            continue;
        }
        for (const std::size_t index : set.placed) {
            const std::string_view placed = set.literals[index].placed;
            // Dense where misses were seen (the last bytes of a buffer past its first 64), the offset
            // turning with each placement so that every address offset is met.
            for (std::size_t before = 0; before <= kMaxBefore; before += before < 160 ? 3 : 16) {
                for (std::size_t after = 0; after <= kMaxAfter; after += 2) {
                    const std::size_t offset = (turn++ * 37) % kAlign;
                    char* text = buffer.data() + offset;
                    std::memset(text, 'x', before);
                    std::memcpy(text + before, placed.data(), placed.size());
                    std::memset(text + before + placed.size(), 'x', after);
                    const std::size_t size = before + placed.size() + after + 1;
                    text[size - 1] = '\n';
                    hits.clear();
                    ++check.probes;
                    // One line: any position reported is in it.
                    if (!scanner->scan(std::string_view(text, size), scratch, hits) || hits.empty())
                        ++check.misses;
                }
            }
        }
    }
    check.took =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    return check;
}

namespace {

std::mutex override_mutex;
std::optional<SimdCheck> overridden;

}  // namespace

SimdCheck simd_check() {
    {
        std::lock_guard lock(override_mutex);
        if (overridden) return *overridden;
    }
    static const SimdCheck measured = run_simd_check();
    return measured;
}

void override_simd_check(std::optional<SimdCheck> answer) {
    std::lock_guard lock(override_mutex);
    overridden = answer;
}

}  // namespace cw::sifters
