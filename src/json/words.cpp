/*
 * Builds the type names used in messages and maps words to indices for enumerations and variants,
 * either from text through a Reader or from a held Value through a Context. Every reader funnels
 * through lookup, which turns an unknown word into the fallback index when one is given, or else
 * into a recorded failure. The text readers place an unknown-word failure at the reader's current
 * index, which is just after the string.
 */
#include "json/words.h"

#include <fmt/format.h>

#include "json/describe.h"

namespace cw::json {

// Lead "struct variant", name "T" and variant "V" give "struct variant T::V"; an empty variant
// gives "struct R".
std::string TypeText::text() const {
    std::string out(lead);
    out += ' ';
    out += name;
    if (!variant.empty()) {
        out += "::";
        out += variant;
    }
    return out;
}

std::string TypeText::with_elements(std::size_t n) const {
    // For n = 3 this gives "struct R with 3 elements"; n = 1 gives the singular "element".
    return fmt::format("{} with {} {}", text(), n, n == 1 ? "element" : "elements");
}

int Words::find(std::string_view word) const {
    for (std::size_t i = 0; i < words.size(); ++i)
        if (words[i] == word) return static_cast<int>(i);
    return -1;
}

std::string Words::unknown(std::string_view word) const {
    return message::unknown_variant(word, word_list(words));
}

namespace detail {

namespace {
// Looks a word up; an unknown word takes the fallback or fails via `fail`.
template <class Fail>
bool lookup(const Words& words, std::string_view word, int fallback, std::size_t& index, Fail fail) {
    int i = words.find(word);
    // A negative fallback means unknown words are errors; otherwise the fallback index is used in
    // place of the word.
    if (i < 0) {
        if (fallback < 0) return fail(words.unknown(word));
        i = fallback;
    }
    index = static_cast<std::size_t>(i);
    return true;
}
}  // namespace

bool read_word_text(Reader& r, const Words& words, int fallback, std::size_t& index) {
    auto fail_here = [&](std::string m) { return r.fail_at(r.index(), std::move(m)); };
    int b = r.peek();
    if (b == '"') {
        std::string_view word;
        if (!r.read_string(word)) return false;
        return lookup(words, word, fallback, index, fail_here);
    }
    // Besides a plain string, only the object form {"word": null} is accepted here.
    if (b != '{') return r.fail_peek(b == -1 ? "EOF while parsing a value" : "expected value");
    if (!r.enter()) return false;
    // The lambda gives one exit path, so leave runs exactly once after enter whatever step fails.
    bool ok = [&] {
        int c = r.peek();
        if (c != '"') return r.fail_invalid_type("variant identifier");
        std::string_view word;
        if (!r.read_string(word)) return false;
        if (!lookup(words, word, fallback, index, fail_here)) return false;
        c = r.peek();
        if (c != ':') return r.fail_peek(c == -1 ? "EOF while parsing an object" : "expected `:`");
        r.bump();
        c = r.peek();
        // Only null is accepted as the unit value in text, while the held form below also takes an
        // empty object.
        if (c == 'n') {
            if (!r.read_null()) return false;
        } else {
            return r.fail_invalid_type("unit");
        }
        c = r.peek();
        if (c == '}') {
            r.bump();
            return true;
        }
        return r.fail_peek(c == -1 ? "EOF while parsing an object" : "expected value");
    }();
    r.leave();
    return ok;
}

bool read_word_held(Context& c, const Value& v, const Words& words, int fallback, std::size_t& index) {
    auto fail = [&](std::string m) { return c.fail(std::move(m)); };
    if (v.is_string()) return lookup(words, v.as_string(), fallback, index, fail);
    if (v.is_object()) {
        const Object& members = v.as_object();
        // The object must have exactly one member, whose key is the word.
        if (members.size() != 1) return c.fail(message::invalid_value("map", "map with a single key"));
        if (!lookup(words, members[0].key, fallback, index, fail)) return false;
        const Value& unit = members[0].value;
        if (unit.is_null() || (unit.is_object() && unit.as_object().empty())) return true;
        return c.fail(message::invalid_type(describe(unit), "unit"));
    }
    return c.fail(message::invalid_type(describe(v), "string or map"));
}

bool read_identifier_text(Reader& r, const Words& words, std::size_t& index) {
    if (r.peek() != '"') return r.fail_invalid_type("variant identifier");
    std::string_view word;
    if (!r.read_string(word)) return false;
    return lookup(words, word, -1, index, [&](std::string m) { return r.fail_at(r.index(), std::move(m)); });
}

bool read_identifier_held(Context& c, const Value& v, const Words& words, std::size_t& index) {
    if (v.is_string())
        return lookup(words, v.as_string(), -1, index, [&](std::string m) { return c.fail(std::move(m)); });
    // An unsigned integer is taken as the variant index: with three words, 2 selects the third,
    // and 3 fails with "variant index 0 <= i < 3". A negative integer has its own kind and falls
    // through to the invalid-type failure.
    if (v.kind() == Kind::unsigned_integer) {
        if (v.as_unsigned() >= words.words.size())
            return c.fail(message::invalid_value(
                describe(v), fmt::format("variant index 0 <= i < {}", words.words.size())));
        index = static_cast<std::size_t>(v.as_unsigned());
        return true;
    }
    return c.fail(message::invalid_type(describe(v), "variant identifier"));
}

}  // namespace detail

}  // namespace cw::json
