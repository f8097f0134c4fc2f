#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "sifters/keyword_automaton.h"
#include "sifters/required_literals.h"

struct hs_database;
struct hs_scratch;

namespace cw::sifters {

class LineScanner;

/// The working memory one scanning task needs (the SIMD engine's scratch). Not thread-safe: one per task.
/// `release` frees it; the next scan allocates it again.
class ScanScratch {
  public:
    ScanScratch() = default;
    ScanScratch(const ScanScratch&) = delete;
    ScanScratch& operator=(const ScanScratch&) = delete;
    ~ScanScratch() { release(); }
    void release() noexcept;

  private:
    friend class LineScanner;
    hs_scratch* scratch_ = nullptr;
    /// The scanner the scratch was last grown for; 0 for none.
    std::uint64_t grown_for_ = 0;
};

/// Picks the lines of a read that can raise an event on one stream, before the read is split: one scan
/// of the whole buffer for every literal some rule cannot match without (the keywords, and each regex
/// rule's required literals), plus a test of a line's first byte for rules anchored at the start. A line
/// that passes neither cannot match any rule. Immutable once built; thread-safe.
class LineScanner {
  public:
    enum class Engine {
        /// The SIMD multi-literal engine (Hyperscan) where this machine runs it and its check
        /// (`simd_check`) found it sound; else the automaton.
        Simd,
        /// The SIMD engine wherever the library runs, checked or not: for the check itself and for
        /// tests of the engine. A built scanner reports `Simd`.
        SimdUnchecked,
        Automaton,  ///< the keyword automaton over the whole buffer
    };

    /// `every_line`: some rule gives no requirement, so every line is tried. `Simd` runs the machine's
    /// check first when no scanner has yet.
    static std::shared_ptr<const LineScanner> build(std::vector<RequiredLiteral> literals,
                                                    const std::array<bool, 256>& first_bytes, bool every_line,
                                                    Engine engine = Engine::Simd);
    // The scanner owns its database and frees it when it goes: it is shared, never copied or moved.
    LineScanner(const LineScanner&) = delete;
    LineScanner& operator=(const LineScanner&) = delete;
    ~LineScanner();

    bool every_line() const noexcept { return every_line_; }
    /// Some literal is matched ignoring case, which the engine folds by ASCII alone: lines holding a byte
    /// above 0x7F must always be tried.
    bool caseless() const noexcept { return caseless_; }
    /// Lines whose first byte is marked here are tried (rules anchored at the start).
    const std::array<bool, 256>& line_starts() const noexcept { return first_bytes_; }
    Engine engine() const noexcept { return engine_; }
    /// The literals, sorted, without repeats.
    const std::vector<RequiredLiteral>& literals() const noexcept { return literals_; }

    /// Appends positions in `text` (below 2^32 bytes), ascending, such that every line holding a literal
    /// holds one of them; false when the scan could not run (then every line must be tried).
    bool scan(std::string_view text, ScanScratch& scratch, std::vector<std::uint32_t>& hits) const;

  private:
    LineScanner() = default;

    bool every_line_ = false;
    bool caseless_ = false;
    std::vector<RequiredLiteral> literals_;
    std::array<bool, 256> first_bytes_{};
    Engine engine_ = Engine::Automaton;
    /// Unique to this scanner for the process's life (a database's address may be given again).
    std::uint64_t id_ = 0;
    hs_database* database_ = nullptr;
    KeywordAutomaton automaton_;
};

}  // namespace cw::sifters
