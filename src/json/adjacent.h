#pragma once

// Adjacently tagged values: `json::adjacent<T>("T", "method", "params", ...)` and their codec, a method
// word beside its content (the request envelope's form).

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "json/codec.h"
#include "json/describe.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/words.h"
#include "json/writer.h"

namespace cw::json {

/// One method of an adjacently tagged value: its word, and for a method without content its CamelCase
/// variant name (empty for a method that carries a record).
struct MethodName {
    std::string_view word;
    std::string_view unit_name;
};
constexpr MethodName unit_method(std::string_view word, std::string_view camel_name) {
    return MethodName{word, camel_name};
}
constexpr MethodName record_method(std::string_view word) {
    return MethodName{word, {}};
}

template <class T, std::size_t N>
struct AdjacentDesc {
    std::string_view name;
    std::string_view tag;
    std::string_view content;
    std::array<std::string_view, N> words;
    std::array<std::string_view, N> unit_names;
};

/// Declares an adjacently tagged value T (a std::variant or derived from one; alternatives may repeat a
/// type): method I is alternative I. Unit methods carry any empty default-constructible type.
template <class T, class... M>
constexpr AdjacentDesc<T, sizeof...(M)> adjacent(std::string_view name, std::string_view tag,
                                                 std::string_view content, M... methods) {
    return AdjacentDesc<T, sizeof...(M)>{
        name, tag, content, {MethodName(methods).word...}, {MethodName(methods).unit_name...}};
}

template <class T>
inline constexpr auto adjacent_desc = json_adjacent(std::type_identity<T>{});

/// An adjacently tagged value: `{"method": word, "params": content}` with the two keys in either order
/// and other keys skipped anywhere, or `[word, content]`. Method first: the content is read straight from
/// the text. Content first: it is held whole, then decoded once the method is known; a failure there is
/// placed where the object reader stands after closing up (just after the method value, or after the
/// object's '}' when that follows). A unit method takes an absent or null content only ("invalid type:
/// ..., expected unit variant T::V"); a record method requires the content ("missing field `params`").
/// The method word in the object form is a string or `{"word":null}`; in the array form a string only.
template <class T>
struct AdjacentCodec : CodecBase {
    using V = detail::variant_base_t<T>;
    static constexpr std::size_t size = std::variant_size_v<V>;
    static_assert(size == adjacent_desc<T>.words.size(), "one method name per alternative");

    static Words words() { return Words{adjacent_desc<T>.words}; }
    static std::string expected() { return "adjacently tagged enum " + std::string(adjacent_desc<T>.name); }
    static constexpr bool is_unit(std::size_t i) { return !adjacent_desc<T>.unit_names[i].empty(); }
    static std::string unit_expected(std::size_t i) {
        return "unit variant " + std::string(adjacent_desc<T>.name) +
               "::" + std::string(adjacent_desc<T>.unit_names[i]);
    }

    template <std::size_t I>
    static bool params_text(Reader& r, T& out) {
        if constexpr (is_unit(I)) {
            int b = r.peek();
            if (b == 'n') {
                if (!r.read_null()) return false;
                out.template emplace<I>();
                return true;
            }
            if (b == '{' || b == '[') {
                r.bump();
                int close = r.peek();
                if (close == (b == '{' ? '}' : ']')) r.bump();
                return r.fail_at(r.index(),
                                 message::invalid_type(b == '{' ? "map" : "sequence", unit_expected(I)));
            }
            return r.fail_invalid_type(unit_expected(I));
        } else {
            using A = std::variant_alternative_t<I, V>;
            A a{};
            if (!codec_t<A>::read(r, a)) return false;
            out.template emplace<I>(std::move(a));
            return true;
        }
    }
    template <std::size_t I>
    static bool params_held(Context& c, const Value& v, T& out) {
        if constexpr (is_unit(I)) {
            if (!v.is_null()) return c.fail(message::invalid_type(describe(v), unit_expected(I)));
            out.template emplace<I>();
            return true;
        } else {
            using A = std::variant_alternative_t<I, V>;
            A a{};
            if (!codec_t<A>::read(c, v, a)) return false;
            out.template emplace<I>(std::move(a));
            return true;
        }
    }
    template <std::size_t I>
    static void emplace_unit(T& out) {
        if constexpr (is_unit(I)) out.template emplace<I>();
    }
    template <std::size_t I>
    static void write_params(Writer& w, const V& v) {
        if constexpr (!is_unit(I)) {
            using A = std::variant_alternative_t<I, V>;
            w.key(adjacent_desc<T>.content);
            codec_t<A>::write(w, *std::get_if<I>(&v));
        }
    }
    using ParamsWriter = void (*)(Writer&, const V&);
    static constexpr auto params_writers =
        detail::per_index<ParamsWriter, size>([]<std::size_t I> { return &write_params<I>; });
    using TextParams = bool (*)(Reader&, T&);
    using HeldParams = bool (*)(Context&, const Value&, T&);
    using UnitMaker = void (*)(T&);
    static constexpr auto text_params =
        detail::per_index<TextParams, size>([]<std::size_t I> { return &params_text<I>; });
    static constexpr auto held_params =
        detail::per_index<HeldParams, size>([]<std::size_t I> { return &params_held<I>; });
    static constexpr auto unit_makers =
        detail::per_index<UnitMaker, size>([]<std::size_t I> { return &emplace_unit<I>; });

    static bool read(Reader& r, T& out) {
        int b = r.peek();
        if (b == '{') return read_object(r, out);
        if (b == '[') return read_array(r, out);
        return r.fail_invalid_type(expected());
    }

    static bool read_object(Reader& r, T& out) {
        enum class State { none, method, params, both } state = State::none;
        if (!r.enter()) return false;
        std::size_t index = 0;
        Value held;
        Cursor cursor;
        bool more = false;
        std::string_view key;
        for (;;) {
            if (!r.next_key(cursor, more, key)) break;
            if (!more) {
                r.leave();
                if (state == State::none || state == State::params)
                    return r.fail_at(r.index(), message::missing_field(adjacent_desc<T>.tag));
                if (state == State::method) {
                    if (!is_unit(index))
                        return r.fail_at(r.index(), message::missing_field(adjacent_desc<T>.content));
                    unit_makers[index](out);
                }
                return true;
            }
            if (key == adjacent_desc<T>.tag) {
                if (state == State::method || state == State::both) {
                    r.fail(message::duplicate_field(key));
                    break;
                }
                if (!r.expect_colon()) break;
                if (!detail::read_word_text(r, words(), -1, index)) break;
                if (state == State::params) {
                    if (!held_params[index](r, held, out)) break;
                    state = State::both;
                } else {
                    state = State::method;
                }
            } else if (key == adjacent_desc<T>.content) {
                if (state == State::params || state == State::both) {
                    r.fail(message::duplicate_field(key));
                    break;
                }
                if (!r.expect_colon()) break;
                if (state == State::none) {
                    if (!r.read_value(held)) break;
                    state = State::params;
                } else {
                    if (!text_params[index](r, out)) break;
                    state = State::both;
                }
            } else if (!r.expect_colon() || !r.skip_value()) {
                break;
            }
        }
        r.place_after_close_up(true);
        r.leave();
        return false;
    }

    static bool read_array(Reader& r, T& out) {
        if (!r.enter()) return false;
        Cursor cursor;
        bool more = false;
        std::size_t index = 0;
        if (!r.next_element(cursor, more)) goto failed;
        if (!more) {
            r.leave();
            return r.fail_at(r.index(), message::invalid_length(0, expected()));
        }
        if (!detail::read_identifier_text(r, words(), index)) goto failed;
        if (!r.next_element(cursor, more)) goto failed;
        if (!more) {
            r.leave();
            return r.fail_at(r.index(), message::invalid_length(1, expected()));
        }
        if (!text_params[index](r, out)) goto failed;
        if (!r.end_fixed_array()) goto failed;
        r.leave();
        return true;
    failed:
        r.place_after_close_up(false);
        r.leave();
        return false;
    }

    /// From a held value: the object form with the tag and content members, or the array form.
    static bool read(Context& c, const Value& v, T& out) {
        std::size_t index = 0;
        if (v.is_array()) {
            const Array& a = v.as_array();
            if (a.size() < 2) return c.fail(message::invalid_length(a.size(), expected()));
            if (!detail::read_identifier_held(c, a[0], words(), index)) return false;
            if (!held_params[index](c, a[1], out)) return false;
            if (a.size() > 2) return c.fail(message::invalid_length(a.size(), message::count_in_sequence(2)));
            return true;
        }
        if (!v.is_object()) return c.fail(message::invalid_type(describe(v), expected()));
        const Value* method = nullptr;
        const Value* params = nullptr;
        for (const Member& m : v.as_object()) {
            const Value** slot = m.key == adjacent_desc<T>.tag       ? &method
                                 : m.key == adjacent_desc<T>.content ? &params
                                                                     : nullptr;
            if (!slot) continue;
            if (*slot) return c.fail(message::duplicate_field(m.key));
            *slot = &m.value;
        }
        if (!method) return c.fail(message::missing_field(adjacent_desc<T>.tag));
        if (!detail::read_word_held(c, *method, words(), -1, index)) return false;
        if (!params) {
            if (!is_unit(index)) return c.fail(message::missing_field(adjacent_desc<T>.content));
            unit_makers[index](out);
            return true;
        }
        return held_params[index](c, *params, out);
    }

    static void write(Writer& w, const T& value) {
        const V& v = value;
        w.begin_object();
        w.key(adjacent_desc<T>.tag);
        w.string(adjacent_desc<T>.words[v.index()]);
        params_writers[v.index()](w, v);
        w.end_object();
    }
};

}  // namespace cw::json
