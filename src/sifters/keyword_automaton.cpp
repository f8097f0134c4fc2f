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
        automaton.classes_[byte] = used[byte] ? static_cast<std::uint8_t>(class_count++) : 0;
    }
    if (ascii_case_insensitive) {
        for (std::size_t byte = 'A'; byte <= 'Z'; ++byte)
            automaton.classes_[byte] = automaton.classes_[byte + 32];
    }
    const std::uint32_t stride = class_count;
    automaton.stride_ = stride;

    // Trie: sparse children while building, then densified breadth first with failure transitions.
    std::vector<std::map<std::uint8_t, std::uint32_t>> children(1);
    std::vector<std::uint32_t> terminal(1, no_pattern);
    automaton.pattern_lengths_.reserve(patterns.size());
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
        if (reporting == 0) automaton.first_match_state_ = next_number * stride;
    }
    std::vector<std::uint32_t> dictionary_link(states, no_state);
    for (const std::uint32_t state : order) {
        if (state == 0) continue;
        const std::uint32_t fail = failure[state];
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
            automaton.next_[row + cls] = number[goto_row[state][cls]] * stride;
        }
        automaton.report_[number[state]] = report[state];
    }
    if (automaton.next_.size() <= 65'536) {
        automaton.next16_.assign(automaton.next_.begin(), automaton.next_.end());
        automaton.next_.clear();
        automaton.next_.shrink_to_fit();
    }
    return automaton;
}

__attribute__((noinline)) std::uint32_t KeywordAutomaton::advance(const unsigned char*& p,
                                                                  const unsigned char* end,
                                                                  std::uint32_t state) const noexcept {
    const std::uint8_t* const classes = classes_.data();
    const std::uint32_t first_match = first_match_state_;
    const unsigned char* at = p;
    if (!next16_.empty()) {
        const std::uint16_t* const next = next16_.data();
        while (at != end) {
            state = next[state + classes[*at++]];
            if (state >= first_match) break;
        }
    } else {
        const std::uint32_t* const next = next_.data();
        while (at != end) {
            state = next[state + classes[*at++]];
            if (state >= first_match) break;
        }
    }
    p = at;
    return state;
}

std::vector<KeywordAutomaton::Match> KeywordAutomaton::find_all(std::string_view text) const {
    std::vector<Match> matches;
    scan(text, [&](const Match& match) { matches.push_back(match); });
    return matches;
}

}  // namespace cw::sifters
