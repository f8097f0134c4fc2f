#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <re2/set.h>

#include "sifters/keyword_automaton.h"

namespace re2 {
class FilteredRE2;
}  // namespace re2

namespace cw::sifters {

/// Unanchored RE2 set over the patterns of a rule set's regex rules. `matching` reports which patterns
/// occur in a text, or none when the set's DFA ran out of memory on it: the caller must then try each
/// pattern on its own. A literal prefilter spares the set the lines none of its patterns can match:
/// every pattern either needs certain literals (found in one scan) or is anchored at the start with a
/// known range of first bytes; when that cannot be established for some pattern, the set sees every line.
/// Immutable once built; thread-safe.
class RegexSet {
  public:
    /// One pattern of the set: as judged against the limit and as it runs (see `core::running_regex`).
    struct Member {
        std::string judged;           ///< the engine text of the pattern as written
        std::string running;          ///< the engine text it runs as
        std::int64_t size = 0;        ///< program instructions of `judged` compiled alone
        std::int64_t added_size = 0;  ///< program instructions `running` adds over `judged`
    };

    /// Whether the set fits is judged on the patterns as written: the set's program gets `max_mem`, and
    /// its DFA as much again or, when the programs need more to start one, room for their instruction
    /// count, up to 16 MiB (the refusal is "Compiled regex exceeds size limit of <max_mem> bytes."). So a
    /// pattern that compiles alone under the per-rule limit fits a set of its own. The set that runs gets
    /// the same for the running forms; should that not be enough, the set runs the patterns as judged and
    /// `runs_as_judged()` says so.
    static std::expected<RegexSet, std::string> build(const std::vector<Member>& members,
                                                      std::int64_t max_mem);
    /// What `build` answers for `members`, without building the set that runs: only the patterns as
    /// written are compiled together (the running forms and the prefilter cannot fail). Reads only
    /// `judged` and `size`.
    static std::expected<void, std::string> judge(const std::vector<Member>& members, std::int64_t max_mem);
    /// The same over rule patterns, each compiled here to learn its forms.
    static std::expected<RegexSet, std::string> build(const std::vector<std::string>& patterns,
                                                      std::int64_t max_mem);

    /// True when the running forms did not fit together and the set runs every pattern as judged.
    bool runs_as_judged() const noexcept { return as_judged_; }

    /// A set that gives up on every text, as a DFA out of memory does (its fallback path is otherwise
    /// next to impossible to reach on purpose).
    static RegexSet always_out_of_memory();

    /// Indices of the matching patterns, ascending; none when the set could not decide.
    std::optional<std::vector<int>> matching(std::string_view text) const;

    /// False only when no pattern can match `text`.
    bool may_match(std::string_view text) const;

    /// The prefilter's atoms (lower case, to be found ignoring ASCII case); null without a prefilter.
    const std::vector<std::string>* atoms() const noexcept;
    /// As `matching`, with the atoms found in `text` given (every occurrence of every atom scanned).
    std::optional<std::vector<int>> matching(std::string_view text, std::span<const int> atoms_found) const;

    struct Prefilter;

  private:
    std::optional<std::vector<int>> run(std::string_view text) const;

    explicit RegexSet(std::unique_ptr<re2::RE2::Set> set) : set_(std::move(set)) {}
    std::shared_ptr<const re2::RE2::Set> set_;    // null: always out of memory
    std::shared_ptr<const Prefilter> prefilter_;  // null: every line goes to the set
    bool as_judged_ = false;
};

}  // namespace cw::sifters
