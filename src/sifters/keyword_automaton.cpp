/*
 * Builds a byte-class Aho-Corasick automaton over a list of keywords and steps it over text.
 * `build` groups bytes into classes, grows a trie, adds failure transitions breadth first, and
 * then renumbers the states so that each state number is the offset of its row in a flat table.
 * Every reporting state is numbered after every non-reporting one, so one comparison against
 * `first_match_state_` tells whether a pattern ends. `index_grams` then picks one short run from
 * each pattern for a bit set of runs. `advance` also uses these runs to decide when a return at
 * the root is allowed.
 */
#include "sifters/keyword_automaton.h"

#include <algorithm>
#include <map>

namespace cw::sifters {

KeywordAutomaton KeywordAutomaton::build(std::span<const std::string> patterns, bool ascii_case_insensitive) {
    KeywordAutomaton automaton;

    // Bytes that occur in no pattern behave alike and share class 0; every other byte gets its own class.
    std::array<bool, 256> used{};
    for (const auto& pattern : patterns) {
        for (const unsigned char byte : pattern) used[byte] = true;
    }
    std::uint32_t class_count = 1;
    for (std::size_t byte = 0; byte < 256; ++byte) {
        // Class numbers follow byte order, so `stride` is one more than the number of distinct
        // bytes in the patterns. For example, the patterns "ab" and "ba" give classes 1 and 2 and
        // a stride of 3.
        automaton.classes_[byte] = used[byte] ? static_cast<std::uint8_t>(class_count++) : 0;
    }
    if (ascii_case_insensitive) {
        // An upper-case letter takes the class of its lower-case letter before the trie is built,
        // so both cases follow the same edges.
        for (std::size_t byte = 'A'; byte <= 'Z'; ++byte)
            automaton.classes_[byte] = automaton.classes_[byte + 32];
    }
    const std::uint32_t stride = class_count;
    automaton.stride_ = stride;

    // Trie: sparse children while building, then densified breadth first with failure transitions.
    std::vector<std::map<std::uint8_t, std::uint32_t>> children(1);
    std::vector<std::uint32_t> terminal(1, no_pattern);
    automaton.pattern_lengths_.reserve(patterns.size());
    // `pattern_lengths_` gets one entry for each pattern, empty ones included, so a pattern's
    // index still finds its length. An empty pattern gets no state and never matches.
    for (std::uint32_t index = 0; index < patterns.size(); ++index) {
        const auto& pattern = patterns[index];
        automaton.pattern_lengths_.push_back(static_cast<std::uint32_t>(pattern.size()));
        if (pattern.empty()) continue;
        std::uint32_t state = 0;
        for (const unsigned char byte : pattern) {
            const std::uint8_t cls = automaton.classes_[byte];
            auto found = children[state].find(cls);
            if (found == children[state].end()) {
                const auto created = static_cast<std::uint32_t>(children.size());
                children[state].emplace(cls, created);
                children.emplace_back();
                terminal.push_back(no_pattern);
                state = created;
            } else {
                state = found->second;
            }
        }
        // The first of identical patterns keeps the state.
        if (terminal[state] == no_pattern) terminal[state] = index;
    }

    const std::size_t states = children.size();
    std::vector<std::uint32_t> report(states, no_pattern);
    std::vector<std::uint32_t> failure(states, 0);
    std::vector<std::uint32_t> order;  // breadth first
    order.reserve(states);
    order.push_back(0);
    for (std::size_t head = 0; head < order.size(); ++head) {
        const std::uint32_t state = order[head];
        for (const auto& [cls, child] : children[state]) order.push_back(child);
    }
    // Failure links in breadth-first order, over the trie's own edges (the dense rows come later).
    std::vector<std::vector<std::uint32_t>> goto_row(states, std::vector<std::uint32_t>(class_count, 0));
    // Each failure target is shallower than its state, so its `goto_row` and `report` entries are
    // already filled when a later state reads them.
    for (const std::uint32_t state : order) {
        const std::uint32_t fail = failure[state];
        // The longest pattern ending here is the state's own; otherwise the longest of its failure chain.
        report[state] = terminal[state] != no_pattern ? terminal[state]
                        : state == 0                  ? no_pattern
                                                      : report[fail];
        for (std::uint32_t cls = 0; cls < class_count; ++cls) {
            auto child = children[state].find(static_cast<std::uint8_t>(cls));
            if (child != children[state].end()) {
                failure[child->second] = state == 0 ? 0 : goto_row[fail][cls];
                goto_row[state][cls] = child->second;
            } else {
                // The root sends a byte with no edge back to itself. Any other state borrows the
                // transition of its failure state, so the finished table never needs a failure
                // step at scan time.
                goto_row[state][cls] = state == 0 ? 0 : goto_row[fail][cls];
            }
        }
    }
    // Renumber: the root first, reporting states last.
    std::vector<std::uint32_t> number(states, 0);
    std::uint32_t next_number = 0;
    for (int reporting = 0; reporting < 2; ++reporting) {
        for (const std::uint32_t state : order) {
            if ((report[state] != no_pattern) == (reporting == 1)) number[state] = next_number++;
        }
        // `first_match_state_` is the offset of the first reporting row. For example, 3
        // non-reporting states with a stride of 5 give 15, and reporting states then sit at 15, 20
        // and so on. The root is never reporting, so this value is at least `stride`.
        if (reporting == 0) automaton.first_match_state_ = next_number * stride;
    }
    std::vector<std::uint32_t> dictionary_link(states, no_state);
    for (const std::uint32_t state : order) {
        if (state == 0) continue;
        const std::uint32_t fail = failure[state];
        // A dictionary link leads to the nearest state along the failure chain where a pattern
        // itself ends, or to `no_state`. It lets the shorter patterns that end at the same byte be
        // found without walking every failure link.
        dictionary_link[state] = fail != 0 && terminal[fail] != no_pattern ? fail : dictionary_link[fail];
    }
    automaton.next_.assign(states * stride, 0);
    automaton.report_.assign(states, no_pattern);
    automaton.terminal_.assign(states, no_pattern);
    automaton.dictionary_link_.assign(states, no_state);
    for (std::uint32_t state = 0; state < states; ++state) {
        automaton.terminal_[number[state]] = terminal[state];
        if (dictionary_link[state] != no_state)
            automaton.dictionary_link_[number[state]] = number[dictionary_link[state]];
        const std::size_t row = static_cast<std::size_t>(number[state]) * stride;
        for (std::uint32_t cls = 0; cls < class_count; ++cls) {
            // A stored transition is the target's row offset, not its index, so a step costs one
            // addition and one load.
            automaton.next_[row + cls] = number[goto_row[state][cls]] * stride;
        }
        automaton.report_[number[state]] = report[state];
    }
    automaton.index_grams(patterns);
    // Every stored offset is smaller than the table's size. A table of at most 65,536 entries
    // therefore fits in 16-bit entries, and the 32-bit copy is freed.
    if (automaton.next_.size() <= 65'536) {
        automaton.next16_.assign(automaton.next_.begin(), automaton.next_.end());
        automaton.next_.clear();
        automaton.next_.shrink_to_fit();
    }
    return automaton;
}

__attribute__((noinline)) std::uint32_t KeywordAutomaton::advance(const unsigned char*& p,
                                                                  const unsigned char* end,
                                                                  std::uint32_t state,
                                                                  const unsigned char* guard) const noexcept {
    const std::uint8_t* const classes = classes_.data();
    const std::uint32_t first_match = first_match_state_;
    // Without skipping the root is never a stop; with it, `state - 1` wraps at the root so that one
    // comparison catches both the root and a reporting state.
    if (gram_ == 0) guard = end;
    const unsigned char* at = p;
    if (!next16_.empty()) {
        const std::uint16_t* const next = next16_.data();
        while (at != end) {
            state = next[state + classes[*at++]];
            // This test cannot wrap wrongly, because `first_match` is never 0. After the loop, `p`
            // points just past the byte that caused the stop, or at `end` if the text ran out.
            if (state - 1 >= first_match - 1 && (state != 0 || at > guard)) break;
        }
    } else {
        const std::uint32_t* const next = next_.data();
        while (at != end) {
            state = next[state + classes[*at++]];
            if (state - 1 >= first_match - 1 && (state != 0 || at > guard)) break;
        }
    }
    p = at;
    return state;
}

namespace {

// Rough share of a byte in build output and prose (English letter shares, "b" raised for build, lib and
// bin), to index each pattern by a run that ordinary lines seldom hold. Only the choice of run depends on
// it, never a result.
double byte_weight(unsigned char byte) {
    static constexpr double letters[26] = {8.2,  4.0, 2.8, 4.3, 12.7, 2.2,  2.0, 6.1, 7.0,
                                           0.15, 0.8, 4.0, 2.4, 6.7,  7.5,  1.9, 0.1, 6.0,
                                           6.3,  9.1, 2.8, 1.0, 2.4,  0.15, 2.0, 0.07};
    if (byte >= 'a' && byte <= 'z') return letters[byte - 'a'];
    if (byte >= 'A' && byte <= 'Z') return letters[byte - 'A'];
    if (byte >= '0' && byte <= '9') return 4.0;
    if (byte == ' ') return 15.0;
    if (byte == '/' || byte == '.' || byte == '-' || byte == '_') return 4.0;
    return 1.0;
}

}  // namespace

void KeywordAutomaton::index_grams(std::span<const std::string> patterns) {
    constexpr std::size_t max_lookback = 15;
    gram_ = 0;
    gram_lookback_ = 0;
    std::size_t shortest = SIZE_MAX;
    for (const auto& pattern : patterns) {
        if (!pattern.empty()) shortest = std::min(shortest, pattern.size());
    }
    // A pattern shorter than two bytes, or having no non-empty pattern at all, leaves `gram_` at
    // 0. `advance` then never stops at the root.
    if (shortest < 2 || shortest == SIZE_MAX) return;
    const std::size_t n = std::min<std::size_t>(shortest, 4);
    gram_bits_.assign(65'536 / 64, 0);
    for (const auto& pattern : patterns) {
        if (pattern.empty()) continue;
        std::size_t best = 0;
        double best_weight = 0;
        // A run may start no later than 15 bytes into its pattern. The start with the smallest
        // product of byte weights wins, and the earliest start wins a tie. For example, with
        // two-byte runs, "12" weighs 4.0 × 4.0 = 16 while "1 " weighs 4.0 × 15.0 = 60, so the
        // digits are chosen.
        const std::size_t last = std::min(pattern.size() - n, max_lookback);
        for (std::size_t k = 0; k <= last; ++k) {
            double weight = 1;
            for (std::size_t i = 0; i < n; ++i)
                weight *= byte_weight(static_cast<unsigned char>(pattern[k + i]));
            if (k == 0 || weight < best_weight) {
                best = k;
                best_weight = weight;
            }
        }
        std::uint32_t word = 0;
        for (std::size_t i = 0; i < n; ++i)
            word |= static_cast<std::uint32_t>(static_cast<unsigned char>(pattern[best + i])) << (8 * i);
        const std::uint32_t key = gram_key(word);
        gram_bits_[key >> 6] |= std::uint64_t{1} << (key & 63);
        // `gram_lookback_` is the largest start chosen for any pattern, so it bounds how far a
        // match can begin before its indexed run.
        gram_lookback_ = std::max(gram_lookback_, static_cast<std::uint32_t>(best));
    }
    gram_ = static_cast<std::uint32_t>(n);
    // A shift by 32 would be undefined, so four-byte runs take the full mask. For example,
    // three-byte runs get the mask 0xffffff.
    gram_mask_ = n == 4 ? 0xffffffffu : (std::uint32_t{1} << (8 * n)) - 1;
}

std::vector<KeywordAutomaton::Match> KeywordAutomaton::find_all(std::string_view text) const {
    std::vector<Match> matches;
    // The matches come back in the order in which `scan` reports them.
    scan(text, [&](const Match& match) { matches.push_back(match); });
    return matches;
}

}  // namespace cw::sifters
