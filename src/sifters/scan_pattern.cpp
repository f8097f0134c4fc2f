#include "sifters/scan_pattern.h"

#include <algorithm>
#include <bitset>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/regex.h"
#include "core/regex_syntax.h"
#include "platform/utf8.h"

namespace cw::sifters {
namespace {

using core::regex_syntax::Node;
using AsciiSet = std::bitset<128>;

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";
// One character beyond ASCII, or any run of bytes that is not UTF-8 (read as U+FFFD).
constexpr std::string_view HIGH_RUN = "[\\x80-\\xff]+";
// A repetition bound above this loses its upper bound; the engine's work grows with bounds.
constexpr int MAX_BOUND = 32;

bool is_word_byte(unsigned byte) {
    return (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
}

// One byte as the scan engine reads it outside a class.
std::string byte_text(unsigned byte) {
    if (is_word_byte(byte)) return std::string(1, static_cast<char>(byte));
    return fmt::format("\\x{:02x}", byte);
}

// A class of the bytes in `ascii`, and of every byte above 0x7F when `high`.
std::string byte_class(const AsciiSet& ascii, bool high) {
    std::string out = "[";
    for (unsigned low = 0; low < 128;) {
        if (!ascii.test(low)) {
            ++low;
            continue;
        }
        unsigned high_end = low;
        while (high_end + 1 < 128 && ascii.test(high_end + 1)) ++high_end;
        out += fmt::format("\\x{:02x}", low);
        if (high_end > low) out += fmt::format("-\\x{:02x}", high_end);
        low = high_end + 1;
    }
    if (high) out += "\\x80-\\xff";
    return out + "]";
}

// A piece of a scan pattern. `atomic`: a quantifier may follow it as it is. `zero_width`: an assertion,
// which a quantifier makes optional or leaves alone.
struct Piece {
    std::string text;
    bool atomic = true;
    bool zero_width = false;
    // A class (or ".") with its members, so that a repetition of it can be one class.
    bool is_class = false;
    AsciiSet ascii;
    bool high = false;
    // An end of line, and a run of at least `run_min` bytes of any kind but newline: before an end of
    // line the run matches whatever the line holds, so that only its first `run_min` bytes matter.
    bool line_end = false;
    bool full_run = false;
    int run_min = 0;
};

Piece text_piece(std::string text, bool atomic) {
    Piece piece;
    piece.text = std::move(text);
    piece.atomic = atomic;
    return piece;
}

std::string grouped(const Piece& piece) {
    return piece.atomic ? piece.text : "(?:" + piece.text + ")";
}

// An ASCII letter ignoring case: both cases, and the character beyond ASCII folded with it.
std::string caseless_letter(char letter) {
    const char lower = static_cast<char>(letter | 0x20);
    const char upper = static_cast<char>(lower & ~0x20);
    std::string both = fmt::format("[{}{}]", upper, lower);
    const std::string_view beyond = core::regex_syntax::fold_beyond_ascii(lower);
    if (beyond.empty()) return both;
    std::string alternative = "(?:" + both + "|";
    for (const unsigned char byte : beyond) alternative += byte_text(byte);
    return alternative + ")";
}

bool is_ascii_letter(char32_t code) {
    return (code >= 'a' && code <= 'z') || (code >= 'A' && code <= 'Z');
}

class Translator {
  public:
    explicit Translator(std::string_view pattern) : pattern_(pattern) {}

    bool refused() const noexcept { return refused_; }

    Piece of(const Node& node) {
        if (refused_) return {};
        switch (node.kind) {
            case Node::Kind::Empty:
                return text_piece({}, true);
            case Node::Kind::Literal:
                return literal(node);
            case Node::Kind::Class:
            case Node::Kind::AnyCharacter:
                return character_set(node);
            case Node::Kind::TextStart:
            case Node::Kind::LineStart: {
                Piece piece = text_piece("^", true);
                piece.zero_width = true;
                return piece;
            }
            case Node::Kind::TextEnd:
            case Node::Kind::LineEnd: {
                // The decoded line has lost the carriage returns before its newline.
                Piece piece = text_piece("\\x0d*$", false);
                piece.zero_width = true;
                piece.line_end = true;
                return piece;
            }
            case Node::Kind::WordBoundary:
            case Node::Kind::NotWordBoundary: {
                Piece piece = text_piece({}, true);
                piece.zero_width = true;
                return piece;
            }
            case Node::Kind::Group:
                return of(node.children[0]);
            case Node::Kind::Concat:
                return concat(node);
            case Node::Kind::Alternate:
                return alternate(node);
            case Node::Kind::Repeat:
                return repeat(node);
        }
        refused_ = true;
        return {};
    }

  private:
    Piece literal(const Node& node) {
        const char32_t code = node.code;
        if (code < 0x80) {
            if (node.caseless && is_ascii_letter(code))
                return text_piece(caseless_letter(static_cast<char>(code)), true);
            return text_piece(byte_text(static_cast<unsigned>(code)), true);
        }
        std::string bytes;
        platform::append_utf8(bytes, code);
        // U+FFFD also stands for bytes that are not UTF-8; a character beyond ASCII ignoring case may
        // be folded with others beyond ASCII and with an ASCII letter.
        if (bytes == REPLACEMENT_CHARACTER) return text_piece(std::string(HIGH_RUN), false);
        if (node.caseless) return text_piece("(?:[A-Za-z]|" + std::string(HIGH_RUN) + ")", true);
        std::string text = "(?:";
        for (const unsigned char byte : bytes) text += byte_text(byte);
        return text_piece(text + ")", true);
    }

    // The ASCII characters other than newline that `text` (one character class of the pattern) matches,
    // ignoring case or not; none when the engine does not take it alone.
    std::optional<AsciiSet> members(std::string_view text, bool caseless) {
        const auto key = std::pair{std::string(text), caseless};
        if (const auto found = cache_.find(key); found != cache_.end()) return found->second;
        const RE2 regex(caseless ? "(?i:" + std::string(text) + ")" : std::string(text),
                        core::engine_options());
        if (!regex.ok()) return std::nullopt;
        AsciiSet set;
        for (unsigned byte = 0; byte < 128; ++byte) {
            if (byte == '\n') continue;
            const char c = static_cast<char>(byte);
            if (RE2::FullMatch(re2::StringPiece(&c, 1), regex)) set.set(byte);
        }
        cache_.emplace(key, set);
        return set;
    }

    Piece character_set(const Node& node) {
        const std::string_view text = pattern_.substr(node.begin, node.end - node.begin);
        if (text == "\\C") {
            // One byte of a character, which the raw read may not have where the decoded line does.
            refused_ = true;
            return {};
        }
        AsciiSet ascii;
        bool high = true;
        if (node.kind == Node::Kind::Class) {
            const auto set = members(text, node.caseless);
            if (!set) {
                refused_ = true;
                return {};
            }
            ascii = *set;
            high = node.wide || node.negated || node.caseless ||
                   std::any_of(node.ranges.begin(), node.ranges.end(),
                               [](const auto& range) { return range.second >= 0x80; });
        } else {
            // Whether case is ignored here is not known to the tree: both senses.
            const auto plain = members(text, false);
            const auto folded = members(text, true);
            if (!plain || !folded) {
                refused_ = true;
                return {};
            }
            ascii = *plain | *folded;
        }
        if (ascii.none() && !high) {
            refused_ = true;
            return {};
        }
        Piece piece;
        piece.is_class = true;
        piece.ascii = ascii;
        piece.high = high;
        if (!high) {
            piece.text = byte_class(ascii, false);
        } else if (ascii.none()) {
            piece.text = std::string(HIGH_RUN);
            piece.atomic = false;
        } else {
            piece.text = "(?:" + byte_class(ascii, false) + "|" + std::string(HIGH_RUN) + ")";
        }
        return piece;
    }

    Piece concat(const Node& node) {
        std::vector<Piece> parts;
        bool zero_width = true;
        for (const Node& child : node.children) {
            Piece piece = of(child);
            zero_width = zero_width && piece.zero_width;
            if (!piece.text.empty()) parts.push_back(std::move(piece));
        }
        // ".*$" holds wherever what comes before it matches, ".+$" wherever a byte follows that.
        if (parts.size() >= 2 && parts.back().line_end && parts[parts.size() - 2].full_run) {
            const int bytes = parts[parts.size() - 2].run_min;
            parts.resize(parts.size() - 2);
            if (bytes > 0) {
                AsciiSet all;
                all.set();
                all.reset('\n');
                std::string run = byte_class(all, true);
                if (bytes > 1) run += fmt::format("{{{}}}", bytes);
                parts.push_back(text_piece(std::move(run), bytes == 1));
            }
        }
        if (parts.size() == 1) {
            parts[0].zero_width = zero_width;
            return std::move(parts[0]);
        }
        std::string text;
        for (const Piece& part : parts) text += part.text;
        Piece piece = text_piece(std::move(text), parts.empty());
        piece.zero_width = zero_width;
        return piece;
    }

    Piece alternate(const Node& node) {
        std::vector<std::string> branches;
        bool empty_branch = false;
        bool zero_width = true;
        for (const Node& child : node.children) {
            Piece piece = of(child);
            zero_width = zero_width && piece.zero_width;
            if (piece.text.empty()) {
                empty_branch = true;
                continue;
            }
            if (std::find(branches.begin(), branches.end(), piece.text) == branches.end())
                branches.push_back(std::move(piece.text));
        }
        if (branches.empty()) {
            Piece piece = text_piece({}, true);
            piece.zero_width = zero_width;
            return piece;
        }
        std::string text = "(?:";
        for (std::size_t i = 0; i < branches.size(); ++i) text += (i > 0 ? "|" : "") + branches[i];
        text += ")";
        // A branch that matches the empty text (or holds only assertions) makes the others optional.
        if (empty_branch) text += "?";
        Piece piece = text_piece(std::move(text), !empty_branch);
        piece.zero_width = zero_width;
        return piece;
    }

    Piece repeat(const Node& node) {
        Piece child = of(node.children[0]);
        if (refused_) return {};
        if (node.max == 0 || child.text.empty()) return text_piece({}, true);
        if (child.zero_width) return node.min == 0 ? text_piece({}, true) : child;
        int min = node.min;
        int max = node.max;
        if (max < 0 || max > MAX_BOUND) {
            min = std::min(min, MAX_BOUND);
            max = -1;
        }
        if (min == 1 && max == 1) return child;
        std::string quantifier;
        if (max < 0) {
            quantifier = min == 0 ? "*" : min == 1 ? "+" : fmt::format("{{{},}}", min);
        } else if (min == max) {
            quantifier = fmt::format("{{{}}}", min);
        } else if (min == 0 && max == 1) {
            quantifier = "?";
        } else {
            quantifier = fmt::format("{{{},{}}}", min, max);
        }
        // Unbounded, a run of the class's characters is a run of its bytes (those above 0x7F included).
        if (child.is_class && max < 0) {
            Piece run = text_piece(byte_class(child.ascii, child.high) + quantifier, false);
            run.full_run = child.high && child.ascii.count() == 127;
            run.run_min = min;
            return run;
        }
        return text_piece(grouped(child) + quantifier, false);
    }

    std::string_view pattern_;
    bool refused_ = false;
    std::map<std::pair<std::string, bool>, AsciiSet> cache_;
};

}  // namespace

std::optional<std::string> scan_pattern(std::string_view engine_text) {
    const auto tree = core::regex_syntax::parse(engine_text);
    if (!tree || core::regex_syntax::matches_empty(*tree)) return std::nullopt;
    Translator translator(engine_text);
    Piece piece = translator.of(*tree);
    if (translator.refused() || piece.text.empty()) return std::nullopt;
    return std::move(piece.text);
}

std::string literal_scan_pattern(std::string_view text, bool caseless) {
    std::string out;
    while (!text.empty()) {
        if (text.starts_with(REPLACEMENT_CHARACTER)) {
            out += "(?:";
            out += HIGH_RUN;
            out += ")";
            text.remove_prefix(REPLACEMENT_CHARACTER.size());
            continue;
        }
        const char c = text.front();
        text.remove_prefix(1);
        if (caseless && is_ascii_letter(static_cast<unsigned char>(c))) {
            out += caseless_letter(c);
        } else {
            out += byte_text(static_cast<unsigned char>(c));
        }
    }
    return out;
}

}  // namespace cw::sifters
