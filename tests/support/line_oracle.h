#pragma once

// The reference for which lines a rule set reports: every line cut, decoded and matched the plain way
// (RE2 alone on each line's text, a naive keyword scan), with no prefilter, no scan of the raw read and
// no batching. Whatever the read pipeline or the file watch report must equal what this gives, event for
// event. Shared by the property tests and the fuzz target, so it needs nothing but the libraries.

#include <re2/re2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/context.h"
#include "core/event.h"
#include "core/ids.h"
#include "core/regex.h"
#include "core/rule.h"
#include "core/stream.h"
#include "probes/pipeline.h"
#include "sifters/rule_set.h"

namespace cw::test_support::oracle {

/// Bytes of a line that are kept, of its text that are matched, and of the line captures.
inline constexpr std::size_t KEPT_BYTES = 65'536;
inline constexpr std::size_t MATCHED_BYTES = 8'192;
inline constexpr std::size_t LINE_CAPTURE_BYTES = 256;
inline constexpr std::string_view REDACTED_MATCH = "<full match suppressed: rule declares redact>";
inline constexpr std::string_view REDACTED_CAPTURE = "<redacted>";
inline constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

/// UTF-8 as Unicode's "maximal subpart" practice reads it: each maximal prefix of a well-formed sequence
/// that cannot be completed, and each byte that starts none, is one U+FFFD. Written apart from the
/// system's decoder on purpose.
inline std::string decode_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        std::size_t tail = 0;
        unsigned low = 0x80;
        unsigned high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            tail = 1;
        } else if (lead == 0xE0) {
            tail = 2, low = 0xA0;
        } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
            tail = 2;
        } else if (lead == 0xED) {
            tail = 2, high = 0x9F;
        } else if (lead == 0xF0) {
            tail = 3, low = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            tail = 3;
        } else if (lead == 0xF4) {
            tail = 3, high = 0x8F;
        } else {
            out += REPLACEMENT;
            ++i;
            continue;
        }
        std::size_t good = 1;
        while (good <= tail && i + good < bytes.size()) {
            const auto next = static_cast<unsigned char>(bytes[i + good]);
            const unsigned lo = good == 1 ? low : 0x80;
            const unsigned hi = good == 1 ? high : 0xBF;
            if (next < lo || next > hi) break;
            ++good;
        }
        if (good > tail) {
            out.append(bytes.substr(i, tail + 1));
            i += tail + 1;
        } else {
            out += REPLACEMENT;
            i += good;
        }
    }
    return out;
}

/// The longest prefix of valid UTF-8 `text` of at most `max` bytes that ends between characters.
inline std::string_view cut_at_char(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text;
    std::size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

/// The text a line's bytes (without the newline) are matched as: decoded, trailing carriage returns
/// removed, its first 8,192 bytes.
inline std::string line_text(std::string_view raw) {
    std::string text = decode_utf8(raw);
    while (!text.empty() && text.back() == '\r') text.pop_back();
    text.resize(cut_at_char(text, MATCHED_BYTES).size());
    return text;
}

/// One line of a byte stream: its number (from 1), the offset of its first byte and its bytes.
struct Line {
    std::uint64_t number = 0;
    std::uint64_t offset = 0;
    std::string_view raw;
    bool ended = false;  ///< ended by a newline
};

inline std::vector<Line> split_lines(std::string_view bytes) {
    std::vector<Line> lines;
    std::size_t start = 0;
    while (start < bytes.size()) {
        const std::size_t newline = bytes.find('\n', start);
        const bool ended = newline != std::string_view::npos;
        const std::size_t end = ended ? newline : bytes.size();
        lines.push_back(Line{lines.size() + 1, start, bytes.substr(start, end - start), ended});
        start = ended ? end + 1 : end;
    }
    return lines;
}

/// An event reduced to what the comparison looks at.
struct Event {
    std::uint64_t line = 0;
    std::optional<std::uint64_t> offset;
    core::Stream stream = core::Stream::Stdout;
    std::string kind;  ///< the rule's event kind; the rules of a case give each its own
    std::vector<std::pair<std::string, std::string>> captures;  ///< by name

    friend bool operator==(const Event&, const Event&) = default;
};

inline std::string escaped(std::string_view bytes, std::size_t max = 160) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (out.size() >= max) {
            out += fmt::format("...(+{} bytes)", bytes.size() - i);
            break;
        }
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("\\x{:02X}", c);
        }
    }
    return out;
}

inline std::string describe(const Event& event) {
    std::string out = fmt::format("line {}", event.line);
    if (event.offset) out += fmt::format(" @{}", *event.offset);
    out += fmt::format(" {} {}", core::stream_name(event.stream), event.kind);
    for (const auto& [name, value] : event.captures)
        out += fmt::format(" {}=\"{}\"", name, escaped(value, 60));
    return out;
}

inline Event event_of(const core::PendingEvent& pending) {
    Event event;
    if (pending.pointer) {
        event.line = pending.pointer->line.value_or(0);
        event.offset = pending.pointer->byte_start;
        event.stream = pending.pointer->stream.value_or(core::Stream::Other);
    }
    event.kind = pending.kind;
    if (pending.captures) {
        for (const auto& entry : *pending.captures) event.captures.push_back(entry);
    }
    std::sort(event.captures.begin(), event.captures.end());
    return event;
}

/// One rule as the reference matches it. `pattern` is the form plain RE2 runs: the rule's own text with
/// the system's two additions spelled out (named groups as "(?P<", the Perl classes as their Unicode
/// members), written apart from the system's rewriting wherever the caller can.
struct Rule {
    core::RuleDefinition definition;
    std::string pattern;
    std::shared_ptr<RE2> regex;
};

/// Compiles the reference form of each regex rule; the text of the first that plain RE2 refuses.
inline std::optional<std::string> prepare(std::vector<Rule>& rules) {
    for (auto& rule : rules) {
        if (rule.definition.kind != core::RuleKind::Regex) continue;
        auto regex = std::make_shared<RE2>(rule.pattern, core::engine_options());
        if (!regex->ok()) return fmt::format("{}: {}", rule.pattern, regex->error());
        rule.regex = std::move(regex);
    }
    return std::nullopt;
}

inline bool applies(const core::RuleDefinition& rule, core::Stream stream) {
    return !rule.stream || *rule.stream == stream;
}

inline void add_line_captures(std::vector<std::pair<std::string, std::string>>& captures,
                              std::string_view text, bool redacts) {
    const std::string value =
        redacts ? std::string(REDACTED_MATCH) : std::string(cut_at_char(text, LINE_CAPTURE_BYTES));
    for (const char* name : {"line", "match", "0"}) {
        const bool held =
            std::any_of(captures.begin(), captures.end(), [&](const auto& c) { return c.first == name; });
        if (!held) captures.emplace_back(name, value);
    }
    std::sort(captures.begin(), captures.end());
}

/// The events one line's text raises: keyword rules first, in the order a standard keyword scan reports
/// their first keyword (the match that ends first, the longest of those ending there, the earliest in
/// pattern order among equal ones; the scan goes on after its end), then regex rules in rule order.
inline void expect_line(const std::vector<Rule>& rules, core::Stream stream, std::uint64_t number,
                        std::optional<std::uint64_t> offset, std::string_view text, std::vector<Event>& out) {
    const auto event = [&](const Rule& rule, std::vector<std::pair<std::string, std::string>> captures) {
        Event e;
        e.line = number;
        e.offset = offset;
        e.stream = stream;
        e.kind = rule.definition.event_kind;
        e.captures = std::move(captures);
        out.push_back(std::move(e));
    };

    struct Pattern {
        std::size_t rule;
        std::string_view keyword;
    };
    std::vector<Pattern> patterns;
    std::vector<std::vector<std::string>> sorted(rules.size());
    for (std::size_t r = 0; r < rules.size(); ++r) {
        const auto& def = rules[r].definition;
        if (def.kind != core::RuleKind::Keyword || !applies(def, stream) || !def.keywords) continue;
        sorted[r] = *def.keywords;
        std::sort(sorted[r].begin(), sorted[r].end());
        for (const auto& keyword : sorted[r]) patterns.push_back({r, keyword});
    }
    std::vector<bool> fired(rules.size());
    std::size_t resume = 0;
    for (std::size_t end = 1; end <= text.size() && !patterns.empty(); ++end) {
        const Pattern* best = nullptr;
        for (const auto& pattern : patterns) {
            const std::size_t size = pattern.keyword.size();
            if (size > end || end - size < resume || text.substr(end - size, size) != pattern.keyword)
                continue;
            if (best == nullptr || size > best->keyword.size()) best = &pattern;
        }
        if (best == nullptr) continue;
        resume = end;
        if (fired[best->rule]) continue;
        fired[best->rule] = true;
        const Rule& rule = rules[best->rule];
        std::vector<std::pair<std::string, std::string>> captures{{"keyword", std::string(best->keyword)}};
        add_line_captures(captures, text, !rule.definition.redact.empty());
        event(rule, std::move(captures));
    }

    for (const auto& rule : rules) {
        if (rule.definition.kind != core::RuleKind::Regex || !applies(rule.definition, stream)) continue;
        const int groups = rule.regex->NumberOfCapturingGroups() + 1;
        std::vector<re2::StringPiece> found(static_cast<std::size_t>(groups));
        const re2::StringPiece input(text.data(), text.size());
        if (!rule.regex->Match(input, 0, input.size(), RE2::UNANCHORED, found.data(), groups)) continue;
        std::vector<std::pair<std::string, std::string>> captures;
        for (const auto& [name, index] : rule.regex->NamedCapturingGroups()) {
            const auto& group = found[static_cast<std::size_t>(index)];
            if (group.data() == nullptr) continue;
            const bool redacted = std::find(rule.definition.redact.begin(), rule.definition.redact.end(),
                                            name) != rule.definition.redact.end();
            captures.emplace_back(
                name, redacted ? std::string(REDACTED_CAPTURE) : std::string(group.data(), group.size()));
        }
        add_line_captures(captures, text, !rule.definition.redact.empty());
        event(rule, std::move(captures));
    }
}

/// One stream of input as a test feeds it.
struct Input {
    core::Stream stream = core::Stream::Stdout;
    std::string bytes;
};

/// A read handed to the pipeline: `size` bytes of input `source`, placed `align` bytes past a 64-byte
/// boundary.
struct Read {
    std::size_t source = 0;
    std::size_t size = 0;
    std::size_t align = 0;
};

/// How a run of the read pipeline is set up.
struct PipelineRun {
    probes::LineSource::Kind kind = probes::LineSource::Kind::Process;
    std::vector<Input> inputs;
    std::vector<Read> reads;  ///< in feeding order; each input's reads cover its bytes in order
    std::uint64_t ring_frames = core::CONTEXT_RING_MAX_FRAMES;
    std::uint64_t ring_bytes = core::CONTEXT_RING_MAX_BYTES;
};

/// What the reference expects of `run`: each read's completed lines in order, then each input's last,
/// unended line at the end of input.
inline std::vector<Event> expected_events(const std::vector<Rule>& rules, const PipelineRun& run) {
    const bool file = run.kind == probes::LineSource::Kind::File;
    std::vector<Event> out;
    std::vector<std::vector<Line>> lines;
    std::vector<std::size_t> next(run.inputs.size());
    std::vector<std::size_t> fed(run.inputs.size());
    for (const auto& input : run.inputs) lines.push_back(split_lines(input.bytes));
    const auto take = [&](std::size_t source, bool all) {
        const auto& input = run.inputs[source];
        for (; next[source] < lines[source].size(); ++next[source]) {
            const Line& line = lines[source][next[source]];
            if (!all && (!line.ended || line.offset + line.raw.size() >= fed[source])) break;
            expect_line(rules, input.stream, line.number, file ? std::optional(line.offset) : std::nullopt,
                        line_text(line.raw), out);
        }
    };
    for (const auto& read : run.reads) {
        fed[read.source] += read.size;
        take(read.source, false);
    }
    for (std::size_t source = 0; source < run.inputs.size(); ++source) take(source, true);
    return out;
}

/// Records events; patches are counted (the rules of a case are severe enough never to fold).
class Sink : public probes::ProbeSink {
  public:
    std::optional<std::uint64_t> append(core::PendingEvent event) override {
        std::lock_guard lock(mutex_);
        events_.push_back(event_of(event));
        return events_.size();
    }
    probes::PatchOutcome patch(const core::BucketId&, const sifters::NoisePatch&) override {
        std::lock_guard lock(mutex_);
        ++patches_;
        return probes::PatchOutcome::Applied;
    }
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t patches() const {
        std::lock_guard lock(mutex_);
        return patches_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    std::size_t patches_ = 0;
};

/// Feeds `run` through a real `LinePipeline` (one per run, as a probe has) and returns what it reported.
/// Each read is copied to its own buffer at its alignment first, so the scan sees every placement.
inline std::vector<Event> run_pipeline(std::shared_ptr<const sifters::CompiledRuleSet> set,
                                       const PipelineRun& run) {
    auto rings = std::make_shared<core::ContextRings>();
    const auto probe = core::ProbeId::generate();
    (void)rings->create(probe, run.ring_frames, run.ring_bytes);
    auto sink = std::make_shared<Sink>();
    auto slot = std::make_shared<sifters::SifterSlot>(std::move(set));
    probes::LinePipeline pipeline(probe, core::BucketId::generate(), rings, slot, sink);
    std::vector<probes::LineSource> sources;
    sources.reserve(run.inputs.size());
    for (const auto& input : run.inputs) sources.emplace_back(input.stream, run.kind);
    probes::ProbeCounters counters;
    std::mutex mutex;
    const probes::LineCounts counts{
        mutex,
        counters.frames_total,
        run.kind == probes::LineSource::Kind::File ? nullptr : &counters.frames_stdout,
        counters.bytes_total,
        {counters.frames_suppressed, counters.frames_suppressed_progress, counters.frames_suppressed_dedupe},
        counters.events_emitted};
    std::vector<std::size_t> at(run.inputs.size());
    std::vector<char> buffer;
    for (const auto& read : run.reads) {
        const std::string& bytes = run.inputs[read.source].bytes;
        buffer.assign(read.size + 128, '\0');
        auto* base = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(buffer.data()) + 63) &
                                             ~std::uintptr_t{63});
        char* place = base + read.align % 64;
        std::copy_n(bytes.data() + at[read.source], read.size, place);
        at[read.source] += read.size;
        pipeline.feed(sources[read.source], std::string_view(place, read.size), counts);
    }
    for (std::size_t source = 0; source < sources.size(); ++source) pipeline.finish(sources[source], counts);
    return sink->events();
}

/// The differences between what was expected and what came, as a list a person can read: the events
/// only one side has, and, where the counts agree line by line, the events that differ.
inline std::string difference(const std::vector<Event>& expected, const std::vector<Event>& reported) {
    std::string out;
    std::size_t shown = 0;
    std::map<std::pair<std::uint64_t, std::string>,
             std::pair<std::vector<const Event*>, std::vector<const Event*>>>
        by_line;
    for (const auto& e : expected)
        by_line[{e.line, std::string(core::stream_name(e.stream))}].first.push_back(&e);
    for (const auto& e : reported)
        by_line[{e.line, std::string(core::stream_name(e.stream))}].second.push_back(&e);
    for (const auto& [key, sides] : by_line) {
        const auto& [want, got] = sides;
        const bool same =
            want.size() == got.size() && std::equal(want.begin(), want.end(), got.begin(),
                                                    [](const Event* a, const Event* b) { return *a == *b; });
        if (same) continue;
        if (++shown > 12) {
            out += "  ...\n";
            break;
        }
        for (const Event* e : want) {
            if (std::none_of(got.begin(), got.end(), [&](const Event* g) { return *g == *e; }))
                out += "  missing:  " + describe(*e) + "\n";
        }
        for (const Event* e : got) {
            if (std::none_of(want.begin(), want.end(), [&](const Event* w) { return *w == *e; }))
                out += "  extra:    " + describe(*e) + "\n";
        }
        if (out.empty() || out.back() != '\n') out += "\n";
        if (std::is_permutation(want.begin(), want.end(), got.begin(), got.end(),
                                [](const Event* a, const Event* b) { return *a == *b; }))
            out += fmt::format("  line {}: same events in another order\n", key.first);
    }
    if (out.empty() && expected != reported) out = "  the same events in another order across lines\n";
    return out;
}

}  // namespace cw::test_support::oracle
