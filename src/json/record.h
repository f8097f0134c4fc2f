#pragma once

// Typed records described once by a field table; the reader (text path and buffered path) and the writer
// are generated from the table.
//
// Example:
//
//   namespace cw::ipc {
//   struct BucketConfig {
//       std::uint64_t max_events = 0;
//       std::uint64_t ttl = 0;
//   };
//   constexpr auto json_record(std::type_identity<BucketConfig>) {
//       return json::record<BucketConfig>("BucketConfig",
//                                         json::field<&BucketConfig::max_events>("max_events", json::usize),
//                                         json::field<&BucketConfig::ttl>("ttl"));
//   }
//   }  // namespace cw::ipc
//
//   auto config = json::decode<ipc::BucketConfig>(R"({"ttl":5,"max_events":10})");   // expected<T,
//   DecodeError> std::string text = json::encode(*config);                                       //
//   {"max_events":10,"ttl":5}
//
// Field presence (the absence words):
//   - required (default for a non-optional member): a missing key fails with "missing field `k`" (first
//     missing field in declaration order); in the array form a missing element fails with
//     "invalid length {i}, expected struct R with N elements"; null fails as a wrong kind.
//   - optional (member is std::optional<U>): absent or null is none. Written only when set, unless the
//     field carries `json::null_when_none`, which writes null for none.
//   - `json::defaulted`: absent (or missing at the end of the array form) keeps the member's default
//     member initializer; null fails as a wrong kind. Written always.
//   - `json::omit_when_default`: on writing, the member is left out when it equals its default.
// A field can name a codec: `json::field<&S::limit>("limit", json::usize)`.
//
// Reading rules (both forms, both sources): members in any order; keys not in the table are skipped
// (text path: grammar only, any depth) or dropped (buffered path), repeated or not; a listed key given
// twice fails with "duplicate field `k`" at once, before its value is read; a record given as anything but
// an object or array fails with "invalid type: {description}, expected struct R". Array form: fields in
// declaration order; null is a value; surplus elements fail with "trailing characters" on the text path
// and "invalid length {n}, expected N elements in sequence" on the buffered path.
//
// Placement on the text path: missing/duplicate/invalid length and every unplaced failure from inside a
// field are placed where this record's reader stands after closing up (whitespace skipped, a '}' or ']'
// consumed when it comes next; in an array a ',' and the whitespace after it).
//
// Enumerations, tagged values and adjacently tagged values are declared the same way:
//
//   enum class Severity { trace, debug, info };                      // values 0..N-1 in word order
//   constexpr auto json_enum(std::type_identity<Severity>) {
//       return json::enumeration<Severity>("trace", "debug", "info");
//   }   // json::enumeration_with_fallback<Stream>(Stream::other, ...) reads unknown words as `other`
//
//   struct Global {};                                                 // a variant without fields
//   struct Bucket { BucketId bucket_id; };                            // with json_record(...) as above
//   struct ActivationScope : std::variant<Global, Bucket> { using variant::variant; };
//   constexpr auto json_tagged(std::type_identity<ActivationScope>) {
//       return json::tagged<ActivationScope>("ActivationScope", "kind",
//                                            json::VariantName{"global", "Global"},
//                                            json::VariantName{"bucket", "Bucket"});
//   }
//
//   struct IpcRequest : std::variant<Unit, Unit, ListLimitParams /* ... */> { using variant::variant; };
//   constexpr auto json_adjacent(std::type_identity<IpcRequest>) {
//       return json::adjacent<IpcRequest>("IpcRequest", "method", "params",
//                                         json::unit_method("system_discover", "SystemDiscover"),
//                                         json::unit_method("health", "Health"),
//                                         json::record_method("registry_list_active") /* ... */);
//   }
//
// Alternative I of the variant is variant/method I; alternatives may repeat a type. Build a value with
// `IpcRequest(std::in_place_index<I>, ...)` when a type repeats.

#include <array>
#include <bitset>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "json/codec.h"
#include "json/decode_error.h"
#include "json/describe.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace cw::json {

// ---- field options -----------------------------------------------------------------------------------

struct Defaulted {};
struct NullWhenNone {};
struct OmitWhenDefault {};
inline constexpr Defaulted defaulted{};
inline constexpr NullWhenNone null_when_none{};
inline constexpr OmitWhenDefault omit_when_default{};

enum class Presence { required, optional, defaulted };

namespace detail {
template <class M>
struct MemberOf;
template <class R, class F>
struct MemberOf<F R::*> {
    using record = R;
    using type = F;
};
template <class... Opts>
struct FirstCodec {
    using type = void;
};
template <class O, class... Rest>
struct FirstCodec<O, Rest...> {
    using type = std::conditional_t<std::is_base_of_v<CodecBase, O>, O, typename FirstCodec<Rest...>::type>;
};
template <class T>
struct Unwrap {
    using type = T;
};
template <class T>
struct Unwrap<std::optional<T>> {
    using type = T;
};
}  // namespace detail

/// One row of a field table: the member, its JSON key, its codec and its presence.
template <auto Member, class Codec, Presence P, bool NullNone, bool OmitDefault>
struct Field {
    using record_type = typename detail::MemberOf<decltype(Member)>::record;
    using member_type = typename detail::MemberOf<decltype(Member)>::type;
    using value_type = typename detail::Unwrap<member_type>::type;
    using codec = Codec;
    static constexpr auto member = Member;
    static constexpr Presence presence = P;
    static constexpr bool null_when_none = NullNone;
    static constexpr bool omit_when_default = OmitDefault;
    std::string_view key;
};

/// Declares a field: `field<&Record::member>("key", options...)`; options are a codec object and the
/// flags `defaulted`, `null_when_none`, `omit_when_default`.
template <auto Member, class... Opts>
constexpr auto field(std::string_view key, Opts...) {
    using M = typename detail::MemberOf<decltype(Member)>::type;
    constexpr bool is_optional = detail::is_optional<M>::value;
    using V = typename detail::Unwrap<M>::type;
    using Explicit = typename detail::FirstCodec<Opts...>::type;
    // Lazily: a type that has no codec of its own may still be given one explicitly.
    using Codec = typename std::conditional_t<std::is_void_v<Explicit>, detail::Pick<V>,
                                              std::type_identity<Explicit>>::type;
    constexpr bool is_defaulted = (std::is_same_v<Opts, Defaulted> || ...);
    constexpr Presence p =
        is_optional ? Presence::optional : (is_defaulted ? Presence::defaulted : Presence::required);
    return Field<Member, Codec, p, (std::is_same_v<Opts, NullWhenNone> || ...),
                 (std::is_same_v<Opts, OmitWhenDefault> || ...)>{key};
}

/// A record's field table and name ("struct {name}" in messages).
template <class T, class... Fields>
struct RecordDesc {
    std::string_view name;
    std::tuple<Fields...> fields;
};

template <class T, class... Fields>
constexpr RecordDesc<T, Fields...> record(std::string_view name, Fields... fields) {
    return RecordDesc<T, Fields...>{name, std::tuple<Fields...>{fields...}};
}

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

// ---- records -----------------------------------------------------------------------------------------

template <class T>
inline constexpr auto record_desc = json_record(std::type_identity<T>{});

template <class T>
struct RecordCodec : CodecBase {
    using Desc = std::remove_cvref_t<decltype(record_desc<T>)>;
    static constexpr std::size_t size = std::tuple_size_v<decltype(Desc::fields)>;
    template <std::size_t I>
    using field_t = std::tuple_element_t<I, decltype(Desc::fields)>;

    static constexpr TypeText type_text() { return TypeText{"struct", record_desc<T>.name, {}}; }

    static constexpr auto keys = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<std::string_view, size>{std::get<I>(record_desc<T>.fields).key...};
    }
    (std::make_index_sequence<size>{});

    static int find(std::string_view key) {
        for (std::size_t i = 0; i < size; ++i)
            if (keys[i] == key) return static_cast<int>(i);
        return -1;
    }

    // One reader per field, selected by index at run time.
    template <std::size_t I>
    static bool read_field_text(Reader& r, T& out) {
        using F = field_t<I>;
        auto& m = out.*F::member;
        if constexpr (F::presence == Presence::optional) {
            if (r.peek() == 'n') {
                m.reset();
                return r.read_null();
            }
            return F::codec::read(r, m.emplace());
        } else {
            return F::codec::read(r, m);
        }
    }
    template <std::size_t I>
    static bool read_field_held(Context& c, const Value& v, T& out) {
        using F = field_t<I>;
        auto& m = out.*F::member;
        if constexpr (F::presence == Presence::optional) {
            if (v.is_null()) {
                m.reset();
                return true;
            }
            return F::codec::read(c, v, m.emplace());
        } else {
            return F::codec::read(c, v, m);
        }
    }
    /// Settles a field that was not given; false (with the failure recorded) for a required one.
    template <std::size_t I>
    static bool settle(Context& c, T& out, std::string message) {
        using F = field_t<I>;
        if constexpr (F::presence == Presence::required) {
            return c.fail(std::move(message));
        } else {
            if constexpr (F::presence == Presence::optional) (out.*F::member).reset();
            return true;
        }
    }

    using TextReader = bool (*)(Reader&, T&);
    using HeldReader = bool (*)(Context&, const Value&, T&);
    using Settler = bool (*)(Context&, T&, std::string);
    static constexpr auto text_readers = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<TextReader, size>{&read_field_text<I>...};
    }
    (std::make_index_sequence<size>{});
    static constexpr auto held_readers = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<HeldReader, size>{&read_field_held<I>...};
    }
    (std::make_index_sequence<size>{});
    static constexpr auto settlers = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<Settler, size>{&settle<I>...};
    }
    (std::make_index_sequence<size>{});
    static constexpr auto required = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<bool, size>{(field_t<I>::presence == Presence::required)...};
    }
    (std::make_index_sequence<size>{});

    // ---- text path ----

    static bool read(Reader& r, T& out) { return read_as(r, out, type_text()); }

    static bool read_as(Reader& r, T& out, const TypeText& tt) {
        int b = r.peek();
        if (b == '{') return read_object(r, out);
        if (b == '[') return read_array(r, out, tt);
        return r.fail_invalid_type(tt.text());
    }

    static bool read_object(Reader& r, T& out) {
        if (!r.enter()) return false;
        std::bitset<size == 0 ? 1 : size> seen;
        Cursor cursor;
        bool more = false;
        std::string_view key;
        for (;;) {
            if (!r.next_key(cursor, more, key)) break;
            if (!more) {
                for (std::size_t i = 0; i < size; ++i) {
                    if (seen[i]) continue;
                    if (!settlers[i](r, out, required[i] ? message::missing_field(keys[i]) : std::string())) {
                        r.place(r.index());
                        r.leave();
                        return false;
                    }
                }
                r.leave();
                return true;
            }
            int i = find(key);
            if (i >= 0 && seen[i]) {
                r.fail(message::duplicate_field(key));
                break;
            }
            if (!r.expect_colon()) break;
            if (i < 0) {
                if (!r.skip_value()) break;
                continue;
            }
            seen.set(i);
            if (!text_readers[i](r, out)) break;
        }
        r.place_after_close_up(true);
        r.leave();
        return false;
    }

    static bool read_array(Reader& r, T& out, const TypeText& tt) {
        if (!r.enter()) return false;
        Cursor cursor;
        bool more = false;
        for (std::size_t i = 0; i < size; ++i) {
            if (!r.next_element(cursor, more)) goto failed;
            if (!more) {
                for (std::size_t j = i; j < size; ++j) {
                    if (!settlers[j](r, out,
                                     required[j] ? message::invalid_length(j, tt.with_elements(size))
                                                 : std::string())) {
                        r.place(r.index());
                        r.leave();
                        return false;
                    }
                }
                r.leave();
                return true;
            }
            if (!text_readers[i](r, out)) goto failed;
        }
        if (!r.end_fixed_array()) goto failed;
        r.leave();
        return true;
    failed:
        r.place_after_close_up(false);
        r.leave();
        return false;
    }

    // ---- buffered path ----

    static bool read(Context& c, const Value& v, T& out) { return read_as(c, v, out, type_text()); }

    static bool read_as(Context& c, const Value& v, T& out, const TypeText& tt) {
        if (v.is_object()) return read_members(c, v.as_object(), out);
        if (v.is_array()) return read_elements(c, v.as_array(), out, tt);
        return c.fail(message::invalid_type(describe(v), tt.text()));
    }

    /// The object form from held members (members whose key is not a field are ignored).
    static bool read_members(Context& c, std::span<const Member> members, T& out) {
        std::bitset<size == 0 ? 1 : size> seen;
        for (const Member& m : members) {
            int i = find(m.key);
            if (i < 0) continue;
            if (seen[i]) return c.fail(message::duplicate_field(m.key));
            seen.set(i);
            if (!held_readers[i](c, m.value, out)) return false;
        }
        for (std::size_t i = 0; i < size; ++i)
            if (!seen[i] &&
                !settlers[i](c, out, required[i] ? message::missing_field(keys[i]) : std::string()))
                return false;
        return true;
    }

    /// The array form from held elements.
    static bool read_elements(Context& c, std::span<const Value> elements, T& out, const TypeText& tt) {
        std::size_t given = elements.size();
        for (std::size_t i = 0; i < size && i < given; ++i)
            if (!held_readers[i](c, elements[i], out)) return false;
        for (std::size_t j = given; j < size; ++j)
            if (!settlers[j](
                    c, out, required[j] ? message::invalid_length(j, tt.with_elements(size)) : std::string()))
                return false;
        if (given > size) return c.fail(message::invalid_length(given, message::count_in_sequence(size)));
        return true;
    }

    // ---- writer ----

    static void write(Writer& w, const T& value) {
        w.begin_object();
        write_members(w, value);
        w.end_object();
    }

    /// The members without the braces (tagged values write their tag first).
    static void write_members(Writer& w, const T& value) {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (write_field<I>(w, value), ...);
        }
        (std::make_index_sequence<size>{});
    }

    template <std::size_t I>
    static void write_field(Writer& w, const T& value) {
        using F = field_t<I>;
        const auto& m = value.*F::member;
        const std::string_view key = std::get<I>(record_desc<T>.fields).key;
        if constexpr (F::omit_when_default) {
            static const T defaults{};
            if (m == defaults.*F::member) return;
        }
        if constexpr (F::presence == Presence::optional) {
            if (!m) {
                if constexpr (F::null_when_none) {
                    w.key(key);
                    w.null();
                }
                return;
            }
            w.key(key);
            F::codec::write(w, *m);
        } else {
            w.key(key);
            F::codec::write(w, m);
        }
    }
};

// ---- unit enumerations -------------------------------------------------------------------------------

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

// ---- internally tagged values ------------------------------------------------------------------------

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
template <class... A>
std::variant<A...> variant_base(const std::variant<A...>&);
template <class T>
using variant_base_t = decltype(variant_base(std::declval<const T&>()));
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
    static constexpr auto member_bodies = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<MembersBody, size>{&body_members<I>...};
    }
    (std::make_index_sequence<size>{});
    static constexpr auto element_bodies = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<ElementsBody, size>{&body_elements<I>...};
    }
    (std::make_index_sequence<size>{});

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

// ---- adjacently tagged values ------------------------------------------------------------------------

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
    static constexpr auto params_writers = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<ParamsWriter, size>{&write_params<I>...};
    }
    (std::make_index_sequence<size>{});
    using TextParams = bool (*)(Reader&, T&);
    using HeldParams = bool (*)(Context&, const Value&, T&);
    using UnitMaker = void (*)(T&);
    static constexpr auto text_params = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<TextParams, size>{&params_text<I>...};
    }
    (std::make_index_sequence<size>{});
    static constexpr auto held_params = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<HeldParams, size>{&params_held<I>...};
    }
    (std::make_index_sequence<size>{});
    static constexpr auto unit_makers = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<UnitMaker, size>{&emplace_unit<I>...};
    }
    (std::make_index_sequence<size>{});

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

// ---- entry points ------------------------------------------------------------------------------------

/// Reads a whole document as T: the value, then only whitespace ("trailing characters" otherwise).
/// Every failure carries its line and column.
template <class T, class Codec = codec_t<T>>
std::expected<T, DecodeError> decode(std::string_view text, ReadOptions options = {}) {
    Reader r(text, options);
    T out{};
    if (!Codec::read(r, out) || !r.finish()) return std::unexpected(r.error());
    return out;
}

/// Decodes T from a held value; failures have no position (line 0).
template <class T, class Codec = codec_t<T>>
std::expected<T, DecodeError> decode_value(const Value& v) {
    Context c;
    T out{};
    if (!Codec::read(c, v, out)) return std::unexpected(c.unplaced_error());
    return out;
}

/// Reads T at the reader's point (inside a larger document).
template <class T, class Codec = codec_t<T>>
bool read(Reader& r, T& out) {
    return Codec::read(r, out);
}

template <class T, class Codec = codec_t<T>>
void write(Writer& w, const T& value) {
    Codec::write(w, value);
}

/// T as a held value (written, then read back).
template <class T, class Codec = codec_t<T>>
Value to_value(const T& value) {
    Writer w;
    Codec::write(w, value);
    auto v = parse(w.text());
    return v ? std::move(*v) : Value();
}

/// Compact text of T: members in table order, or in ascending byte order of their keys at every level
/// with `sort_keys`.
template <class T, class Codec = codec_t<T>>
std::string encode(const T& value, WriteOptions options = {}) {
    if (options.sort_keys) return to_text(to_value<T, Codec>(value), options);
    Writer w(options);
    Codec::write(w, value);
    return w.take();
}

}  // namespace cw::json
