#include "sifters/regex_set.h"

#include <algorithm>

#include <fmt/format.h>
#include <re2/filtered_re2.h>

#include "core/regex.h"
#include "core/regex_syntax.h"
#include "platform/saturating.h"
#include "sifters/required_literals.h"

namespace cw::sifters {

struct RegexSet::Prefilter {
    std::unique_ptr<re2::FilteredRE2> filtered;
    std::vector<std::string> atom_texts;
    KeywordAutomaton atoms;          // lower-case atoms, matched ignoring ASCII case
    std::vector<bool> unfiltered;    // per pattern: not decided by atoms
    FirstBytes first_byte{};         // first bytes with which an unfiltered anchored pattern can match
    std::vector<bool> passes_alone;  // per atom: found on its own, it lets some filtered pattern through
    std::vector<bool> passes_pair;   // per pair of atoms (a * count + b), when there are few atoms
    /// Characters beyond ASCII that the engine folds into letters of the atoms: a text holding one is not
    /// decided by the atoms, which the scan matches ignoring ASCII case alone.
    std::vector<std::string> fold_sources;
};

namespace {

constexpr int MIN_ATOM_LENGTH = 3;
// Up to this many atoms the answer for every pair is worked out when the set is built (common words such
// as "make" and "enter" often come together on one line).
constexpr std::size_t PAIR_TABLE_MAX_ATOMS = 128;

// `patterns` are engine texts, as the set runs them.
std::shared_ptr<const RegexSet::Prefilter> build_prefilter(const std::vector<std::string>& patterns) {
    auto prefilter = std::make_shared<RegexSet::Prefilter>();
    prefilter->filtered = std::make_unique<re2::FilteredRE2>(MIN_ATOM_LENGTH);
    const RE2::Options options = core::engine_options();
    for (const auto& pattern : patterns) {
        int id = 0;
        if (prefilter->filtered->Add(pattern, options, &id) != RE2::NoError) return nullptr;
    }
    std::vector<std::string> atoms;
    prefilter->filtered->Compile(&atoms);
    for (const auto& atom : atoms) {
        for (const unsigned char byte : atom) {
            if (byte >= 0x80 || (byte >= 'A' && byte <= 'Z')) return nullptr;  // folding we do not mirror
            // The engine lower-cases the characters of atoms beyond ASCII too: KELVIN SIGN is "k" in them.
            const std::string_view beyond = core::regex_syntax::fold_beyond_ascii(static_cast<char>(byte));
            if (!beyond.empty() && std::find(prefilter->fold_sources.begin(), prefilter->fold_sources.end(),
                                             beyond) == prefilter->fold_sources.end())
                prefilter->fold_sources.emplace_back(beyond);
        }
    }
    prefilter->atoms = KeywordAutomaton::build(atoms, true);
    prefilter->atom_texts = atoms;
    prefilter->unfiltered.assign(patterns.size(), false);
    std::vector<int> always;
    prefilter->filtered->AllPotentials({}, &always);
    for (const int index : always) {
        const auto first_bytes = anchored_first_bytes(patterns[static_cast<std::size_t>(index)]);
        if (!first_bytes) return nullptr;
        add_first_bytes(prefilter->first_byte, *first_bytes);
        prefilter->unfiltered[static_cast<std::size_t>(index)] = true;
    }
    // The usual case is one atom found (say "make" in "CMakeFiles"): its answer is worked out here once.
    prefilter->passes_alone.assign(atoms.size(), false);
    for (std::size_t atom = 0; atom < atoms.size(); ++atom) {
        std::vector<int> potential;
        prefilter->filtered->AllPotentials({static_cast<int>(atom)}, &potential);
        for (const int index : potential) {
            if (!prefilter->unfiltered[static_cast<std::size_t>(index)]) prefilter->passes_alone[atom] = true;
        }
    }
    if (atoms.size() <= PAIR_TABLE_MAX_ATOMS) {
        const std::size_t count = atoms.size();
        prefilter->passes_pair.assign(count * count, false);
        for (std::size_t a = 0; a < count; ++a) {
            prefilter->passes_pair[a * count + a] = prefilter->passes_alone[a];
            for (std::size_t b = a + 1; b < count; ++b) {
                std::vector<int> potential;
                prefilter->filtered->AllPotentials({static_cast<int>(a), static_cast<int>(b)}, &potential);
                const bool passes = std::any_of(potential.begin(), potential.end(), [&](int index) {
                    return !prefilter->unfiltered[static_cast<std::size_t>(index)];
                });
                prefilter->passes_pair[a * count + b] = passes;
                prefilter->passes_pair[b * count + a] = passes;
            }
        }
    }
    return prefilter;
}

}  // namespace

namespace {

// The engine runs a set with its lazy DFA alone and refuses a set whose DFA has no room to start: room for
// a score of states, each of which can list every instruction (about 100 bytes an instruction in all,
// measured over patterns at the per-rule limit). So a set gets its limit for the program and, for the DFA,
// as much again or, when its programs need more, this much for each of their instructions, within a cap.
constexpr std::int64_t SET_DFA_BYTES_PER_INSTRUCTION = 256;
constexpr std::int64_t SET_DFA_MAX_MEM = 16'777'216;

std::int64_t set_max_mem(std::int64_t limit, std::int64_t instructions) {
    const std::int64_t dfa = std::clamp(platform::saturating_mul(instructions, SET_DFA_BYTES_PER_INSTRUCTION),
                                        limit, std::max(limit, SET_DFA_MAX_MEM));
    return platform::saturating_add(limit, dfa);
}

std::expected<std::unique_ptr<RE2::Set>, std::string> compile_set(const std::vector<std::string>& patterns,
                                                                  std::int64_t max_mem, std::int64_t limit) {
    RE2::Options options = core::regex_options();
    options.set_max_mem(max_mem);
    auto set = std::make_unique<RE2::Set>(options, RE2::UNANCHORED);
    for (const auto& pattern : patterns) {
        std::string error;
        if (set->Add(pattern, &error) < 0) return std::unexpected(error);
    }
    if (!set->Compile())
        return std::unexpected(fmt::format("Compiled regex exceeds size limit of {} bytes.", limit));
    return set;
}

/// The set of the patterns as written, which decides whether `members` fit together.
std::expected<std::unique_ptr<RE2::Set>, std::string> compile_judged(
    const std::vector<RegexSet::Member>& members, std::int64_t max_mem) {
    std::vector<std::string> judged;
    judged.reserve(members.size());
    std::int64_t judged_size = 0;
    for (const auto& member : members) {
        judged.push_back(member.judged);
        judged_size = platform::saturating_add(judged_size, member.size);
    }
    return compile_set(judged, set_max_mem(max_mem, judged_size), max_mem);
}

}  // namespace

std::expected<void, std::string> RegexSet::judge(const std::vector<Member>& members, std::int64_t max_mem) {
    auto set = compile_judged(members, max_mem);
    if (!set) return std::unexpected(std::move(set.error()));
    return {};
}

std::expected<RegexSet, std::string> RegexSet::build(const std::vector<Member>& members,
                                                     std::int64_t max_mem) {
    auto set = compile_judged(members, max_mem);
    if (!set) return std::unexpected(set.error());
    std::vector<std::string> judged;
    std::vector<std::string> running;
    std::int64_t running_size = 0;
    bool widened = false;
    for (const auto& member : members) {
        judged.push_back(member.judged);
        running.push_back(member.running);
        running_size =
            platform::saturating_add(running_size, platform::saturating_add(member.size, member.added_size));
        widened = widened || member.added_size > 0;
    }
    bool as_judged = false;
    if (widened) {
        auto wide = compile_set(running, set_max_mem(max_mem, running_size), max_mem);
        as_judged = !wide;
        if (wide) set = std::move(wide);
    }
    RegexSet built(std::move(*set));
    built.as_judged_ = as_judged;
    built.prefilter_ = build_prefilter(as_judged ? judged : running);
    return built;
}

std::expected<RegexSet, std::string> RegexSet::build(const std::vector<std::string>& patterns,
                                                     std::int64_t max_mem) {
    std::vector<Member> members;
    for (const auto& pattern : patterns) {
        auto judged = core::compile_regex(pattern);
        if (!judged) return std::unexpected(judged.error());
        Member member{(*judged)->pattern(), {}, (*judged)->ProgramSize(), 0};
        auto running = core::running_regex(pattern, std::move(*judged));
        member.running = running.regex->pattern();
        member.added_size = running.added_size;
        members.push_back(std::move(member));
    }
    return build(members, max_mem);
}

RegexSet RegexSet::always_out_of_memory() {
    return RegexSet(nullptr);
}

const std::vector<std::string>* RegexSet::atoms() const noexcept {
    return prefilter_ ? &prefilter_->atom_texts : nullptr;
}

namespace {

bool atoms_pass(const RegexSet::Prefilter& prefilter, std::span<const int> found) {
    if (found.empty()) return false;
    if (found.size() == 1) return prefilter.passes_alone[static_cast<std::size_t>(found[0])];
    if (found.size() == 2 && !prefilter.passes_pair.empty()) {
        const std::size_t count = prefilter.atom_texts.size();
        return prefilter
            .passes_pair[static_cast<std::size_t>(found[0]) * count + static_cast<std::size_t>(found[1])];
    }
    std::vector<int> potential;
    prefilter.filtered->AllPotentials(std::vector<int>(found.begin(), found.end()), &potential);
    for (const int index : potential) {
        if (!prefilter.unfiltered[static_cast<std::size_t>(index)]) return true;
    }
    return false;
}

bool potential_match(const RegexSet::Prefilter& prefilter, std::string_view text,
                     std::span<const int> found) {
    if (!text.empty() && prefilter.first_byte[static_cast<unsigned char>(text[0])]) return true;
    if (atoms_pass(prefilter, found)) return true;
    // Atoms the engine folded from a character beyond ASCII are not all found by a scan that ignores
    // ASCII case alone.
    for (const auto& source : prefilter.fold_sources) {
        if (text.find(source) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

bool RegexSet::may_match(std::string_view text) const {
    if (!prefilter_) return true;
    std::vector<int> found;
    prefilter_->atoms.scan_overlapping(text, [&](const KeywordAutomaton::Match& match) {
        found.push_back(static_cast<int>(match.pattern));
        return true;
    });
    return potential_match(*prefilter_, text, found);
}

std::optional<std::vector<int>> RegexSet::matching(std::string_view text,
                                                   std::span<const int> atoms_found) const {
    if (!set_) return std::nullopt;
    if (prefilter_ && !potential_match(*prefilter_, text, atoms_found)) return std::vector<int>{};
    return run(text);
}

std::optional<std::vector<int>> RegexSet::matching(std::string_view text) const {
    if (!set_) return std::nullopt;
    if (!may_match(text)) return std::vector<int>{};
    return run(text);
}

std::optional<std::vector<int>> RegexSet::run(std::string_view text) const {
    const re2::StringPiece input(text.data(), text.size());
    RE2::Set::ErrorInfo info{};
    // Most lines match nothing: a first pass without the index list stops early and allocates nothing.
    if (!set_->Match(input, nullptr, &info)) {
        if (info.kind != RE2::Set::kNoError) return std::nullopt;
        return std::vector<int>{};
    }
    std::vector<int> indices;
    if (!set_->Match(input, &indices, &info)) {
        if (info.kind != RE2::Set::kNoError) return std::nullopt;
        return std::vector<int>{};
    }
    std::sort(indices.begin(), indices.end());
    return indices;
}

}  // namespace cw::sifters
