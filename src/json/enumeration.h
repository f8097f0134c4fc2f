#pragma once

// Unit enumerations: `json::enumeration<E>("word", ...)` and their codec.

#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>

#include "json/codec.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/words.h"
#include "json/writer.h"

namespace cw::json {

/// Words of a unit enumeration E whose values are 0..N-1 in declaration order. With a fallback, every
/// unknown word reads as that value instead of failing.
template <class E, std::size_t N>
struct EnumDesc {
    std::array<std::string_view, N> words;
    int fallback = -1;
};

template <class E, class... W>
constexpr EnumDesc<E, sizeof...(W)> enumeration(W... words) {
    return EnumDesc<E, sizeof...(W)>{{std::string_view(words)...}, -1};
}
template <class E, class... W>
constexpr EnumDesc<E, sizeof...(W)> enumeration_with_fallback(E fallback, W... words) {
    return EnumDesc<E, sizeof...(W)>{{std::string_view(words)...}, static_cast<int>(fallback)};
}

template <class T>
inline constexpr auto enum_desc = json_enum(std::type_identity<T>{});

/// A unit enumeration: written as its word; read from the word or from `{"word":null}`. Unknown words
/// fail with "unknown variant `w`, expected {word list}". Wrong shapes: on the text path "expected value"
/// (an object with a non-string key: "invalid type: ..., expected variant identifier"; a key whose value
/// is not null: "invalid type: ..., expected unit"); on the buffered path "invalid type: ..., expected
/// string or map" and "invalid value: map, expected map with a single key".
template <class E>
struct EnumCodec : CodecBase {
    static Words words() { return Words{enum_desc<E>.words}; }
    static bool read(Reader& r, E& out) {
        std::size_t i = 0;
        if (!detail::read_word_text(r, words(), enum_desc<E>.fallback, i)) return false;
        out = static_cast<E>(i);
        return true;
    }
    static bool read(Context& c, const Value& v, E& out) {
        std::size_t i = 0;
        if (!detail::read_word_held(c, v, words(), enum_desc<E>.fallback, i)) return false;
        out = static_cast<E>(i);
        return true;
    }
    static void write(Writer& w, E value) { w.string(word(value)); }
    static std::string_view word(E value) { return enum_desc<E>.words[static_cast<std::size_t>(value)]; }
};

}  // namespace cw::json
