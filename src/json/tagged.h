#pragma once

// Internally tagged values: `json::tagged<T>("T", "kind", json::VariantName{...}, ...)` and their codec,
// one object with the tag key beside the variant's fields.

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "json/codec.h"
#include "json/describe.h"
#include "json/field.h"
#include "json/reader.h"
#include "json/record_codec.h"
#include "json/value.h"
#include "json/words.h"
#include "json/writer.h"

namespace cw::json {

/// Word and CamelCase name of one variant of a tagged value.
struct VariantName {
    std::string_view word;
    std::string_view name;
};

/// `Member` is null for a T that is (or derives from) the variant, else the member of T that holds it.
template <class T, std::size_t N, auto Member = nullptr>
struct TaggedDesc {
    static constexpr auto member = Member;
    std::string_view name;
    std::string_view tag;
    std::array<std::string_view, N> words;
    std::array<std::string_view, N> names;
};

/// Declares an internally tagged value T (a std::variant, or a type derived from one): variant I is the
/// alternative I, a record (`json_record`) or an empty struct (a variant without fields).
template <class T, class... V>
constexpr TaggedDesc<T, sizeof...(V)> tagged(std::string_view name, std::string_view tag, V... variants) {
    return TaggedDesc<T, sizeof...(V)>{
        name, tag, {VariantName(variants).word...}, {VariantName(variants).name...}};
}
/// The same for a record that holds its variant in one member:
/// `json::tagged<&ActivationScope::value>("ActivationScope", "kind", ...)`.
template <auto Member, class... V>
requires std::is_member_object_pointer_v<decltype(Member)>
constexpr auto tagged(std::string_view name, std::string_view tag, V... variants) {
    using T = typename detail::MemberOf<decltype(Member)>::record;
    return TaggedDesc<T, sizeof...(V), Member>{
        name, tag, {VariantName(variants).word...}, {VariantName(variants).name...}};
}

namespace detail {
template <class Ref, class U>
using copy_const_t = std::conditional_t<std::is_const_v<std::remove_reference_t<Ref>>, const U, U>;

/// Reads the body of a variant of type A from held members or elements.
template <class A>
struct Body {
    static bool members(Context& c, std::span<const Member> m, A& out) {
        if constexpr (has_record<A>) {
            return RecordCodec<A>::read_members(c, m, out);
        } else {
            static_assert(std::is_empty_v<A>, "a variant without json_record must be an empty struct");
            return true;
        }
    }
    static bool elements(Context& c, std::span<const Value> e, A& out, const TypeText& tt) {
        if constexpr (has_record<A>) {
            return RecordCodec<A>::read_elements(c, e, out, tt);
        } else {
            if (!e.empty()) return c.fail(message::invalid_length(e.size(), message::count_in_sequence(0)));
            return true;
        }
    }
    static void write(Writer& w, const A& value) {
        if constexpr (has_record<A>) RecordCodec<A>::write_members(w, value);
    }
};
}  // namespace detail

template <class T>
inline constexpr auto tagged_desc = json_tagged(std::type_identity<T>{});

/// An internally tagged value: one object with the tag key (e.g. "kind") beside the variant's fields, or
/// an array whose first element is the word. On the text path the tag is read when reached (a string only;
/// "duplicate field `kind`" for a second one), every other member is held whole, and the body is decoded
/// from the held members once the object ends ("missing field `kind`" without a tag). Body failures are
/// unplaced (the enclosing record places them). On the buffered path the word may also be a variant
/// index. Anything but an object or array: "invalid type: ..., expected internally tagged enum T".
template <class T>
struct TaggedCodec : CodecBase {
    static constexpr auto member = std::remove_cvref_t<decltype(tagged_desc<T>)>::member;
    static constexpr bool in_member = !std::is_null_pointer_v<std::remove_cvref_t<decltype(member)>>;
    static auto& alternatives(auto& value) {
        if constexpr (in_member)
            return value.*member;
        else
            return static_cast<detail::copy_const_t<decltype(value), detail::variant_base_t<T>>&>(value);
    }
    using V = std::remove_cvref_t<decltype(alternatives(std::declval<T&>()))>;
    static constexpr std::size_t size = std::variant_size_v<V>;
    static_assert(size == tagged_desc<T>.words.size(), "one variant name per alternative");

    static Words words() { return Words{tagged_desc<T>.words}; }
    static std::string expected() { return "internally tagged enum " + std::string(tagged_desc<T>.name); }
    static TypeText variant_text(std::size_t i) {
        return TypeText{"struct variant", tagged_desc<T>.name, tagged_desc<T>.names[i]};
    }

    template <std::size_t I>
    static bool body_members(Context& c, std::span<const Member> m, T& out) {
        std::variant_alternative_t<I, V> a{};
        if (!detail::Body<decltype(a)>::members(c, m, a)) return false;
        alternatives(out).template emplace<I>(std::move(a));
        return true;
    }
    template <std::size_t I>
    static bool body_elements(Context& c, std::span<const Value> e, T& out) {
        std::variant_alternative_t<I, V> a{};
        if (!detail::Body<decltype(a)>::elements(c, e, a, variant_text(I))) return false;
        alternatives(out).template emplace<I>(std::move(a));
        return true;
    }
    using MembersBody = bool (*)(Context&, std::span<const Member>, T&);
    using ElementsBody = bool (*)(Context&, std::span<const Value>, T&);
    static constexpr auto member_bodies =
        detail::per_index<MembersBody, size>([]<std::size_t I> { return &body_members<I>; });
    static constexpr auto element_bodies =
        detail::per_index<ElementsBody, size>([]<std::size_t I> { return &body_elements<I>; });

    static bool read(Reader& r, T& out) {
        int b = r.peek();
        if (b == '{') return read_object(r, out);
        if (b == '[') return read_array(r, out);
        return r.fail_invalid_type(expected());
    }

    static bool read_object(Reader& r, T& out) {
        if (!r.enter()) return false;
        Object retained;
        bool tag_seen = false;
        std::size_t index = 0;
        Cursor cursor;
        bool more = false;
        std::string_view key;
        for (;;) {
            if (!r.next_key(cursor, more, key)) break;
            if (!more) {
                r.leave();
                if (!tag_seen) {
                    r.fail(message::missing_field(tagged_desc<T>.tag));
                    r.place(r.index());
                    return false;
                }
                return member_bodies[index](r, retained, out);
            }
            if (key == tagged_desc<T>.tag) {
                if (tag_seen) {
                    r.fail(message::duplicate_field(key));
                    break;
                }
                if (!r.expect_colon()) break;
                tag_seen = true;
                if (!detail::read_identifier_text(r, words(), index)) break;
                continue;
            }
            Member m{std::string(key), Value()};
            if (!r.expect_colon() || !r.read_value(m.value)) break;
            retained.push_back(std::move(m));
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
        Array rest;
        if (!r.next_element(cursor, more)) goto failed;
        if (!more) {
            r.leave();
            r.fail(message::missing_field(tagged_desc<T>.tag));
            r.place(r.index());
            return false;
        }
        if (!detail::read_identifier_text(r, words(), index)) goto failed;
        for (;;) {
            if (!r.next_element(cursor, more)) goto failed;
            if (!more) break;
            Value v;
            if (!r.read_value(v)) goto failed;
            rest.push_back(std::move(v));
        }
        r.leave();
        return element_bodies[index](r, rest, out);
    failed:
        r.place_after_close_up(false);
        r.leave();
        return false;
    }

    static bool read(Context& c, const Value& v, T& out) {
        std::size_t index = 0;
        if (v.is_object()) {
            bool tag_seen = false;
            for (const Member& m : v.as_object()) {
                if (m.key != tagged_desc<T>.tag) continue;
                if (tag_seen) return c.fail(message::duplicate_field(m.key));
                tag_seen = true;
                if (!detail::read_identifier_held(c, m.value, words(), index)) return false;
            }
            if (!tag_seen) return c.fail(message::missing_field(tagged_desc<T>.tag));
            return member_bodies[index](c, v.as_object(), out);
        }
        if (v.is_array()) {
            const Array& a = v.as_array();
            if (a.empty()) return c.fail(message::missing_field(tagged_desc<T>.tag));
            if (!detail::read_identifier_held(c, a[0], words(), index)) return false;
            return element_bodies[index](c, std::span<const Value>(a).subspan(1), out);
        }
        return c.fail(message::invalid_type(describe(v), expected()));
    }

    static void write(Writer& w, const T& value) {
        const V& v = alternatives(value);
        std::visit(
            [&]<class A>(const A& alternative) {
                w.begin_object();
                w.key(tagged_desc<T>.tag);
                w.string(tagged_desc<T>.words[v.index()]);
                detail::Body<A>::write(w, alternative);
                w.end_object();
            },
            v);
    }
};

}  // namespace cw::json
