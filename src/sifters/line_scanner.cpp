#include "sifters/line_scanner.h"

#include <hs/hs.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <limits>

#include "platform/ascii.h"
#include "sifters/simd_check.h"

namespace cw::sifters {
namespace {

// Remembers where the last reported position's line ends, so that further matches in the same line cost
// one comparison. Works whatever order the engine reports in: a match skipped here lies between a
// recorded position and the end of that position's line, so the line is already marked.
struct Collector {
    const char* text;
    std::size_t size;
    std::vector<std::uint32_t>* hits;
    std::size_t marked = SIZE_MAX;  // the last recorded position
    std::size_t marked_end = 0;     // the end of its line

    void at(std::size_t position) {
        if (position >= marked && position < marked_end) return;
        hits->push_back(static_cast<std::uint32_t>(position));
        marked = position;
        const void* newline = std::memchr(text + position, '\n', size - position);
        marked_end = newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - text) : size;
    }
};

int on_simd_match(unsigned, unsigned long long, unsigned long long to, unsigned, void* context) {
    // `to` is one past the match; its last byte lies in the match's line.
    static_cast<Collector*>(context)->at(static_cast<std::size_t>(to - 1));
    return 0;
}

}  // namespace

void ScanScratch::release() noexcept {
    if (scratch_ != nullptr) hs_free_scratch(scratch_);
    scratch_ = nullptr;
    grown_for_ = 0;
}

std::shared_ptr<const LineScanner> LineScanner::build(std::vector<RequiredLiteral> literals,
                                                      const std::array<bool, 256>& first_bytes,
                                                      bool every_line, Engine engine) {
    std::shared_ptr<LineScanner> scanner(new LineScanner());
    scanner->every_line_ = every_line;
    scanner->first_bytes_ = first_bytes;
    std::sort(literals.begin(), literals.end());
    literals.erase(std::unique(literals.begin(), literals.end()), literals.end());
    std::erase_if(literals, [](const RequiredLiteral& literal) { return literal.text.empty(); });
    for (const auto& literal : literals) scanner->caseless_ = scanner->caseless_ || literal.caseless;
    scanner->literals_ = literals;
    if (every_line || literals.empty()) return scanner;

    const bool simd = engine == Engine::SimdUnchecked || (engine == Engine::Simd && simd_check().sound());
    if (simd && hs_valid_platform() == HS_SUCCESS) {
        std::vector<const char*> expressions;
        std::vector<unsigned> flags;
        std::vector<unsigned> ids;
        std::vector<std::size_t> lengths;
        for (std::size_t i = 0; i < literals.size(); ++i) {
            expressions.push_back(literals[i].text.data());
            flags.push_back(literals[i].caseless ? HS_FLAG_CASELESS : 0);
            ids.push_back(static_cast<unsigned>(i));
            lengths.push_back(literals[i].text.size());
        }
        hs_database_t* database = nullptr;
        hs_compile_error_t* error = nullptr;
        if (hs_compile_lit_multi(expressions.data(), flags.data(), ids.data(), lengths.data(),
                                 static_cast<unsigned>(literals.size()), HS_MODE_BLOCK, nullptr, &database,
                                 &error) == HS_SUCCESS) {
            static std::atomic<std::uint64_t> built{0};
            scanner->id_ = ++built;
            scanner->database_ = database;
            scanner->engine_ = Engine::Simd;
            return scanner;
        }
        // A literal set the engine refuses is scanned by the automaton instead.
        hs_free_compile_error(error);
    }
    // One automaton for both case senses: with a caseless literal every literal is matched ignoring
    // ASCII case, which only lets more lines through.
    std::vector<std::string> patterns;
    for (const auto& literal : literals) {
        std::string text = literal.text;
        if (scanner->caseless_) platform::lower_ascii_in_place(text);
        patterns.push_back(std::move(text));
    }
    scanner->automaton_ = KeywordAutomaton::build(patterns, scanner->caseless_);
    scanner->engine_ = Engine::Automaton;
    return scanner;
}

LineScanner::~LineScanner() {
    if (database_ != nullptr) hs_free_database(database_);
}

bool LineScanner::scan(std::string_view text, ScanScratch& scratch, std::vector<std::uint32_t>& hits) const {
    assert(text.size() <= std::numeric_limits<std::uint32_t>::max());
    if (every_line_) return false;
    if (literals_.empty() || text.empty()) return true;
    const std::size_t first = hits.size();
    Collector collector{text.data(), text.size(), &hits};
    if (engine_ == Engine::Simd) {
        // Grows the task's scratch for this database. The library allocates even when the scratch
        // already fits, so that is done once per scanner, not once per read.
        if (scratch.grown_for_ != id_) {
            if (hs_alloc_scratch(database_, &scratch.scratch_) != HS_SUCCESS) return false;
            scratch.grown_for_ = id_;
        }
        if (hs_scan(database_, text.data(), static_cast<unsigned>(text.size()), 0, scratch.scratch_,
                    on_simd_match, &collector) != HS_SUCCESS) {
            return false;
        }
    } else {
        // Each line needs one occurrence: after one, the scan goes on at the next line.
        std::size_t from = 0;
        while (from < text.size()) {
            std::size_t found = SIZE_MAX;
            automaton_.scan_overlapping(text.substr(from), [&](const KeywordAutomaton::Match& match) {
                found = from + match.end - 1;
                return false;
            });
            if (found == SIZE_MAX) break;
            collector.at(found);
            from = collector.marked_end + 1;
        }
    }
    if (!std::is_sorted(hits.begin() + static_cast<std::ptrdiff_t>(first), hits.end()))
        std::sort(hits.begin() + static_cast<std::ptrdiff_t>(first), hits.end());
    return true;
}

}  // namespace cw::sifters
