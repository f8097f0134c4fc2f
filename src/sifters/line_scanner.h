#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sifters/keyword_automaton.h"
#include "sifters/literal_finder.h"
#include "sifters/required_literals.h"

struct hs_database;
struct hs_scratch;

namespace cw::sifters {

class LineScanner;

/// A line the scan of a read picks, for a rule.
struct ScanHit {
    static constexpr std::uint32_t ANY_RULE = UINT32_MAX;
    std::uint32_t position;  ///< the start of the line (pattern scan), or a position in it
    std::uint32_t rule;      ///< the `ScanRule::id` it is picked for; `ANY_RULE` when not known
    friend bool operator==(const ScanHit&, const ScanHit&) = default;
    friend auto operator<=>(const ScanHit&, const ScanHit&) = default;
};

/// The working memory one scanning task needs (the SIMD engine's scratch, the pattern scan's buffers).
/// Not thread-safe: one per task. `release` frees it; the next scan allocates it again.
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
    // The pattern scan's buffers, kept between reads.
    std::vector<std::uint32_t> newlines_;                         // of a read scanned without its index
    std::vector<ScanHit> hits_;                                   // of a read scanned for positions alone
    std::vector<std::pair<std::uint32_t, std::uint32_t>> found_;  // (position, trigger) of the first stage
    std::vector<std::vector<std::uint32_t>> candidates_;          // per check: the lines it is to check
    std::string gathered_;                                        // those lines, one after another
    std::vector<std::uint32_t> gathered_ends_;                    // where each of them ends there
};

/// What one rule gives the scan of a read.
struct ScanRule {
    /// What the scan reports for the lines it picks for this rule (`ScanHit::rule`).
    std::uint32_t id = ScanHit::ANY_RULE;
    /// Scan patterns (`scan_pattern`, `literal_scan_pattern`) one of which matches in every line the rule
    /// matches: a regex rule's one, one per keyword of a keyword rule. Empty when there are none.
    std::vector<std::string> patterns;
    /// What the literal scan looks for instead (a keyword rule's keywords as `raw_scan_literal` gives
    /// them; a regex rule's `line_requirement`); `every_line` when it knows nothing.
    LineRequirement requirement;
    bool every_line = false;
    /// A line holding one of the literals of `requirement` is matched by a pattern (a keyword rule whose
    /// keywords hold no U+FFFD): the literals need no check.
    bool literals_exact = false;

    /// A keyword rule's: its keywords' literals and scan patterns.
    static ScanRule of_keywords(const std::vector<std::string>& keywords);
    /// A regex rule's: its requirement and its scan pattern, if any.
    static ScanRule of_regex(LineRequirement requirement, const std::optional<std::string>& pattern);
};

/// Picks the lines of a read that can raise an event on one stream, before the read is split. A line
/// that it does not pick cannot match any rule.
///
/// Where the SIMD engine runs and its check found its pattern scan sound, the scan goes in two stages.
/// First one scan of the whole read for every rule's trigger: its required literals, or, for a rule
/// anchored at the start with none, a test of each line's first byte, or, for a rule with neither, its
/// scan pattern. Then each rule's scan pattern is run over the lines its trigger found (gathered into one
/// buffer, one run a rule), and only the lines it matches are picked: a line pays for a pattern only
/// where the pattern's literal is. A rule without a scan pattern (or whose pattern the engine refuses) is
/// picked by its trigger alone.
///
/// Else one scan for the literals some rule cannot match without (the keywords, and each regex rule's
/// required literals), plus a test of a line's first byte for rules anchored at the start.
///
/// A scan of the whole read that looks for literals alone (every trigger a literal, or the literal scan)
/// runs on the project's own `LiteralFinder` where this CPU runs its vector code, its check found it
/// sound and the literals are enough of them for it to beat the library (which scans a few literals
/// faster); else on the SIMD engine.
///
/// Immutable once built; thread-safe.
class LineScanner {
  public:
    enum class Engine {
        /// The SIMD engine (Hyperscan) where this machine runs it and its check (`simd_check`) found it
        /// sound, its pattern scan where that was found sound too; else the automaton.
        Simd,
        /// The SIMD engine and its pattern scan wherever the library runs, checked or not, and the literal
        /// finder wherever this CPU runs its vector code: for the check itself and for tests of the
        /// engines. A built scanner reports `Simd`.
        SimdUnchecked,
        /// The same without the literal finder: the library alone.
        SimdLibrary,
        Automaton,  ///< the keyword automaton over the whole buffer
    };

    /// The scan of `rules`. `Simd` runs the machine's check first when no scanner has yet.
    static std::shared_ptr<const LineScanner> build(const std::vector<ScanRule>& rules,
                                                    Engine engine = Engine::Simd);
    /// A literal scan alone. `every_line`: some rule gives no requirement, so every line is tried.
    static std::shared_ptr<const LineScanner> build(std::vector<RequiredLiteral> literals,
                                                    const std::array<bool, 256>& first_bytes, bool every_line,
                                                    Engine engine = Engine::Simd);
    // The scanner owns its databases and frees them when it goes: it is shared, never copied or moved.
    LineScanner(const LineScanner&) = delete;
    LineScanner& operator=(const LineScanner&) = delete;
    ~LineScanner();

    bool every_line() const noexcept { return every_line_; }
    /// Some literal is matched ignoring case, which the engine folds by ASCII alone: lines holding a byte
    /// above 0x7F must always be tried.
    bool caseless() const noexcept { return caseless_; }
    /// Lines whose first byte is marked here are tried (rules anchored at the start); the pattern scan
    /// tests first bytes itself and marks none here.
    const std::array<bool, 256>& line_starts() const noexcept { return first_bytes_; }
    Engine engine() const noexcept { return engine_; }
    /// The literals of the literal scan, sorted, without repeats (also when the patterns are scanned).
    const std::vector<RequiredLiteral>& literals() const noexcept { return literals_; }
    /// How many rules the scan picks lines for by their scan patterns (or keywords found as they are); 0
    /// for a literal scan.
    std::size_t pattern_rules() const noexcept { return pattern_rules_; }
    /// The finder that scans the whole read for literals instead of the SIMD engine; null when there is
    /// none.
    const LiteralFinder* literal_finder() const noexcept { return finder_ ? &*finder_ : nullptr; }

    using Hit = ScanHit;
    static constexpr std::uint32_t ANY_RULE = ScanHit::ANY_RULE;

    /// Who tests the starts of a read's lines for the rules anchored there (pattern scan): the scan, or
    /// the caller, which walks the lines anyway and tests each whose first byte `start_bytes` marks with
    /// `start_hits`; its picks are then the scan's hits and those.
    enum class Starts { Scanned, ByCaller };

    /// Appends hits in `text` (below 2^32 bytes), ascending, such that every line the scan picks holds
    /// one of them; false when the scan could not run (then every line must be tried). `newlines`: the
    /// positions of the newlines of `text`, ascending. The pattern scan picks only lines ended by a
    /// newline (the bytes after the last are a line under way, which the caller tries whole later), each
    /// once a rule, by the line's start; the literal scan knows no rules.
    bool scan(std::string_view text, std::span<const std::uint32_t> newlines, ScanScratch& scratch,
              std::vector<Hit>& hits, Starts starts = Starts::Scanned) const;
    /// The first bytes of the lines some rule anchored at the line start may match (pattern scan; none
    /// marked for a literal scan, whose anchored rules are in `line_starts`).
    const std::array<bool, 256>& start_bytes() const noexcept { return any_start_; }
    /// Whether some rule is tested by `start_hits`.
    bool tests_starts() const noexcept { return !start_triggers_.empty(); }
    /// Appends a hit at `position`, in rule order, for each rule anchored at the line start that may
    /// match `line` (`size` bytes, its newline not included) by its first byte and its start test; how
    /// many. Such a hit stands for the rule's pattern too: the line goes straight to the rule.
    std::size_t start_hits(const char* line, std::size_t size, std::uint32_t position,
                           std::vector<Hit>& hits) const;
    /// The positions alone, finding the newlines itself.
    bool scan(std::string_view text, ScanScratch& scratch, std::vector<std::uint32_t>& hits) const;

    /// The pattern scan's first stage alone (for benchmarks): sets `found` to every trigger found in
    /// `text`, as (the position of its last byte, the trigger), in no particular order; false when the
    /// engine failed.
    bool find_triggers(std::string_view text, ScanScratch& scratch,
                       std::vector<std::pair<std::uint32_t, std::uint32_t>>& found) const;

  private:
    LineScanner() = default;
    /// Compiles `expressions` into a database; on failure, the index of the expression the engine refused
    /// (or -1).
    static hs_database* compile(const std::vector<std::string>& expressions, int* refused = nullptr);
    static std::shared_ptr<const LineScanner> build_patterns(const std::vector<ScanRule>& rules,
                                                             Engine engine);
    bool scan_patterns(std::string_view text, std::span<const std::uint32_t> newlines, ScanScratch& scratch,
                       std::vector<Hit>& hits, Starts starts) const;
    bool grow(ScanScratch& scratch) const;

    // A rule's check: its scan pattern alone.
    struct Check {
        hs_database* database = nullptr;
        std::uint32_t rule = ANY_RULE;
    };
    // What a trigger found stands for: a rule's lines to check, or (no check) lines picked for a rule.
    struct Trigger {
        std::int32_t check = -1;
        std::uint32_t rule = ANY_RULE;
    };
    // A rule anchored at the start, tested by the first byte of each line.
    struct StartTrigger {
        std::array<bool, 256> bytes{};
        Trigger trigger;
        /// A finer test of the line's start, where the rule's pattern gives one.
        std::shared_ptr<const StartAutomaton> start;
    };

    bool every_line_ = false;
    bool by_patterns_ = false;
    std::size_t pattern_rules_ = 0;
    bool caseless_ = false;
    std::vector<RequiredLiteral> literals_;
    std::array<bool, 256> first_bytes_{};
    Engine engine_ = Engine::Automaton;
    /// Unique to this scanner for the process's life (a database's address may be given again).
    std::uint64_t id_ = 0;
    /// The one scan of the whole read: the literals, or (pattern scan) every rule's trigger; or, where
    /// those are literals alone, the finder instead.
    hs_database* database_ = nullptr;
    std::optional<LiteralFinder> finder_;
    KeywordAutomaton automaton_;
    // The pattern scan.
    std::vector<Trigger> triggers_;  ///< per expression of `database_`
    std::vector<Check> checks_;
    std::vector<StartTrigger> start_triggers_;
    std::array<bool, 256> any_start_{};  ///< a byte that some start trigger takes
};

}  // namespace cw::sifters
