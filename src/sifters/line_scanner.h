#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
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

/// What one rule gives the scan of a read.
struct ScanRule {
    /// Scan patterns (`scan_pattern`, `literal_scan_pattern`) one of which matches in every line the rule
    /// matches: a regex rule's one, one per keyword of a keyword rule. Empty when there are none.
    std::vector<std::string> patterns;
    /// What the literal scan looks for instead (a keyword rule's keywords as `raw_scan_literal` gives
    /// them; a regex rule's `line_requirement`); `every_line` when it knows nothing.
    LineRequirement requirement;
    bool every_line = false;
};

/// Picks the lines of a read that can raise an event on one stream, before the read is split. Where the
/// SIMD engine runs and its check found its pattern scan sound, one scan of the whole buffer for every
/// rule's scan pattern (or, for a rule without one or one the engine refuses, its literals and first
/// bytes), so that a line is picked only when some rule's pattern matches it there; else one scan for the
/// literals some rule cannot match without (the keywords, and each regex rule's required literals), plus
/// a test of a line's first byte for rules anchored at the start. A line that passes neither cannot match
/// any rule. Immutable once built; thread-safe.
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

    /// The scan of `rules`. `Simd` runs the machine's check first when no scanner has yet.
    static std::shared_ptr<const LineScanner> build(const std::vector<ScanRule>& rules,
                                                    Engine engine = Engine::Simd);
    /// A literal scan alone. `every_line`: some rule gives no requirement, so every line is tried.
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
    /// The literals of the literal scan, sorted, without repeats (also when the patterns are scanned).
    const std::vector<RequiredLiteral>& literals() const noexcept { return literals_; }
    /// How many rules the scan looks for by their scan patterns; 0 for a literal scan.
    std::size_t pattern_rules() const noexcept { return pattern_rules_; }
    /// The expressions the SIMD engine scans for, in its syntax (none for the automaton).
    const std::vector<std::string>& expressions() const noexcept { return expressions_; }

    /// Appends positions in `text` (below 2^32 bytes), ascending, such that every line the scan picks
    /// (one holding a literal, or one a scan pattern matches in) holds one of them; false when the scan
    /// could not run (then every line must be tried).
    bool scan(std::string_view text, ScanScratch& scratch, std::vector<std::uint32_t>& hits) const;

  private:
    LineScanner() = default;
    /// Compiles the SIMD database; on failure, the index of the expression the engine refused (or -1).
    bool build_simd(const std::vector<std::string>& expressions, unsigned flags, int* refused = nullptr);

    bool every_line_ = false;
    std::size_t pattern_rules_ = 0;
    std::vector<std::string> expressions_;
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
