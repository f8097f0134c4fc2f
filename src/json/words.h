#pragma once

// The words of enumerations, variants and methods, and how messages name the type a reader expected:
// shared by the enumeration, tagged and adjacently tagged codecs.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/value.h"

namespace cw::json {

/// How messages name what a reader expected: "struct R" or "struct variant T::V".
struct TypeText {
    std::string_view lead;  // "struct" or "struct variant"
    std::string_view name;
    std::string_view variant;
    std::string text() const;
    /// "{text} with N elements" ("with 1 element").
    std::string with_elements(std::size_t n) const;
};

/// A table of words (enumeration words, variant words, method names) in declaration order.
struct Words {
    std::span<const std::string_view> words;
    /// Index of the word, or -1.
    int find(std::string_view word) const;
    /// "unknown variant `{word}`, expected {word list}".
    std::string unknown(std::string_view word) const;
};

namespace detail {
/// Reads an enumeration word from the text: a string, or an object whose one key is the word and whose
/// value is null. With `fallback` >= 0 an unknown word gives that index instead of failing.
bool read_word_text(Reader& r, const Words& words, int fallback, std::size_t& index);
/// The same from a held value: a string, or a one-key object whose value is null or an empty object.
bool read_word_held(Context& c, const Value& v, const Words& words, int fallback, std::size_t& index);
/// A variant identifier from the text: a string only, else "invalid type: ..., expected variant identifier".
bool read_identifier_text(Reader& r, const Words& words, std::size_t& index);
/// A variant identifier from a held value: a string, or an unsigned integer taken as the variant index
/// ("invalid value: integer `n`, expected variant index 0 <= i < N" when too large).
bool read_identifier_held(Context& c, const Value& v, const Words& words, std::size_t& index);
}  // namespace detail

}  // namespace cw::json
