#pragma once

// Codecs: how one C++ type is read from the text, read from a held Value, and written.
//
// A codec is a type deriving from `CodecBase` with these static members (T is the C++ type):
//   static bool read(Reader& r, T& out);                    // text path; r stands before the value
//   static bool read(Context& c, const Value& v, T& out);   // buffered path
//   static void write(Writer& w, const T& value);
// `out` is default-constructed on entry. A failure is recorded in the Reader/Context and `false`
// returned. On the text path, "invalid type"/"invalid value" failures are placed at the value
// (`Reader::fail_invalid_type`, `Reader::fail_invalid_value_here`); every other failure (for example a
// text that parses to no id) is left unplaced with `fail`, and the enclosing record or array places it.
//
// Which codec serves a type (`codec_t<T>`), first match wins, looked up by argument-dependent lookup in
// the type's namespace:
//   1. `json_codec(std::type_identity<T>)` returning a codec object: a hand-written codec;
//   2. `json_record(std::type_identity<T>)` returning `json::record<T>(...)`: a record (record.h);
//   3. `json_enum(std::type_identity<T>)` returning `json::enumeration<T>(...)`: a unit enumeration;
//   4. `json_tagged(std::type_identity<T>)` returning `json::tagged<T>(...)`: internally tagged;
//   5. `json_adjacent(std::type_identity<T>)` returning `json::adjacent<T>(...)`: adjacently tagged;
//   6. the built-ins: bool, u16/u32/u64 ("u16", "u32", "u64"), i32/i64, double ("f64"), std::string
//      ("a string"), std::vector<T> ("a sequence"), std::map<std::string, T> ("a map"),
//      std::pair<A, B> ("a tuple of size 2"),
//      std::optional<T> (null is none), Value (any value).
// A field may name another codec explicitly, e.g. `json::usize` for a u64 counted as "usize".

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/describe.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace cw::json {

/// Base of every codec type (lets field options tell a codec from a flag).
struct CodecBase {};

/// A string literal usable as a template argument (expectation texts of the built-in codecs).
template <std::size_t N>
struct FixedText {
    char chars[N]{};
    constexpr FixedText(const char (&text)[N]) {
        for (std::size_t i = 0; i < N; ++i) chars[i] = text[i];
    }
    constexpr std::string_view view() const { return std::string_view(chars, N - 1); }
};

// ---- scalars -----------------------------------------------------------------------------------------

/// `true` / `false`: "a boolean".
struct BoolCodec : CodecBase {
    static bool read(Reader& r, bool& out);
    static bool read(Context& c, const Value& v, bool& out);
    static void write(Writer& w, bool b) { w.boolean(b); }
};

/// An integer of type T within T's range; a float (even 1.0) is a wrong kind, an integer out of range a
/// wrong value ("invalid value: integer `-1`, expected u32").
template <class T, FixedText Name>
struct IntegerCodec : CodecBase {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    static constexpr std::string_view expected = Name.view();

    static bool accept(Context& c, const Number& n, T& out, Reader* r) {
        auto bad_value = [&](std::string description) {
            return r ? r->fail_invalid_value_here(description, expected)
                     : c.fail(message::invalid_value(description, expected));
        };
        switch (n.kind) {
            case Kind::unsigned_integer:
                if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                    return bad_value(describe_unsigned(n.u));
                out = static_cast<T>(n.u);
                return true;
            case Kind::negative_integer:
                if constexpr (std::is_unsigned_v<T>) {
                    return bad_value(describe_negative(n.i));
                } else {
                    if (n.i < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
                        return bad_value(describe_negative(n.i));
                    out = static_cast<T>(n.i);
                    return true;
                }
            default: {
                std::string d = describe_float(n.d);
                return r ? r->fail_at(r->index(), message::invalid_type(d, expected))
                         : c.fail(message::invalid_type(d, expected));
            }
        }
    }
    static bool read(Reader& r, T& out) {
        int b = r.peek();
        if (b != '-' && !(b >= '0' && b <= '9')) return r.fail_invalid_type(expected);
        Number n;
        if (!r.read_number(n)) return false;
        return accept(r, n, out, &r);
    }
    static bool read(Context& c, const Value& v, T& out) {
        Number n;
        switch (v.kind()) {
            case Kind::unsigned_integer:
                n.kind = Kind::unsigned_integer, n.u = v.as_unsigned();
                break;
            case Kind::negative_integer:
                n.kind = Kind::negative_integer, n.i = v.as_negative();
                break;
            case Kind::floating:
                n.kind = Kind::floating, n.d = v.as_double();
                break;
            default:
                return c.fail(message::invalid_type(describe(v), expected));
        }
        return accept(c, n, out, nullptr);
    }
    static void write(Writer& w, T value) {
        if constexpr (std::is_unsigned_v<T>)
            w.unsigned_integer(value);
        else
            w.signed_integer(value);
    }
};

using U8Codec = IntegerCodec<std::uint8_t, "u8">;
using U16Codec = IntegerCodec<std::uint16_t, "u16">;
using U32Codec = IntegerCodec<std::uint32_t, "u32">;
using U64Codec = IntegerCodec<std::uint64_t, "u64">;
/// The same 64-bit range as u64; only the name in messages differs.
using UsizeCodec = IntegerCodec<std::uint64_t, "usize">;
using I32Codec = IntegerCodec<std::int32_t, "i32">;
using I64Codec = IntegerCodec<std::int64_t, "i64">;
inline constexpr UsizeCodec usize{};

/// Any number, as a double: "f64".
struct DoubleCodec : CodecBase {
    static bool read(Reader& r, double& out);
    static bool read(Context& c, const Value& v, double& out);
    static void write(Writer& w, double d) { w.floating(d); }
};

/// A JSON string, kept (escapes resolved, UTF-8 checked). `Name` is the expectation text.
template <FixedText Name>
struct TextCodec : CodecBase {
    static constexpr std::string_view expected = Name.view();
    /// The text path without copying: the view lives until the reader's next string.
    static bool read_view(Reader& r, std::string_view& out) {
        if (r.peek() != '"') return r.fail_invalid_type(expected);
        return r.read_string(out);
    }
    static bool read(Reader& r, std::string& out) {
        std::string_view s;
        if (!read_view(r, s)) return false;
        out.assign(s);
        return true;
    }
    static bool read(Context& c, const Value& v, std::string& out) {
        if (!v.is_string()) return c.fail(message::invalid_type(describe(v), expected));
        out = v.as_string();
        return true;
    }
    static void write(Writer& w, std::string_view s) { w.string(s); }
};

using StringCodec = TextCodec<"a string">;
/// A file-system path taken as its text without further test: "path string".
using PathCodec = TextCodec<"path string">;
inline constexpr PathCodec path_text{};

/// Any JSON value, held whole (spends the nesting budget on the text path).
struct ValueCodec : CodecBase {
    static bool read(Reader& r, Value& out) { return r.read_value(out); }
    static bool read(Context&, const Value& v, Value& out) {
        out = v;
        return true;
    }
    static void write(Writer& w, const Value& v) { w.value(v); }
};

/// A value carried as a JSON string and parsed from it (typed ids and the like). `Traits` provides
///   static std::expected<T, std::string> parse(std::string_view text);  // error: the whole message
///   static std::string format(const T& value);
/// or, for a value that may have no text, `format` returning std::expected<std::string, std::string>:
/// a failure then marks the writer failed with its message (`Writer::fail`) and writes null.
/// A non-string fails as a wrong kind ("a string"); a rejected text fails unplaced with the parser's
/// message, so the enclosing record or array places it after closing up.
template <class T, class Traits>
struct ParsedTextCodec : CodecBase {
    static bool take(Context& c, std::string_view text, T& out) {
        auto parsed = Traits::parse(text);
        if (!parsed) return c.fail(std::move(parsed.error()));
        out = std::move(*parsed);
        return true;
    }
    static bool read(Reader& r, T& out) {
        std::string_view s;
        if (!StringCodec::read_view(r, s)) return false;
        return take(r, s, out);
    }
    static bool read(Context& c, const Value& v, T& out) {
        if (!v.is_string()) return c.fail(message::invalid_type(describe(v), StringCodec::expected));
        return take(c, v.as_string(), out);
    }
    static void write(Writer& w, const T& value) {
        auto text = Traits::format(value);
        if constexpr (std::is_same_v<decltype(text), std::string>) {
            w.string(text);
        } else if (text) {
            w.string(*text);
        } else {
            w.fail(std::move(text.error()));
            w.null();
        }
    }
};

/// A codec that reads through a held Value on both paths (for shapes decided only once the whole value
/// is known, such as untagged alternatives). `Impl` provides the buffered `read` and `write`; a failure
/// of the buffered read on the text path is left unplaced for the enclosing reader.
template <class T, class Impl>
struct BufferedCodec : CodecBase {
    static bool read(Reader& r, T& out) {
        Value v;
        if (!r.read_value(v)) return false;
        return Impl::read(r, v, out);
    }
    static bool read(Context& c, const Value& v, T& out) { return Impl::read(c, v, out); }
    static void write(Writer& w, const T& value) { Impl::write(w, value); }
};

// ---- lookup ------------------------------------------------------------------------------------------

namespace detail {
template <class T>
struct Pick;
}

/// The codec that serves T (see the comment at the top of this file).
template <class T>
using codec_t = typename detail::Pick<T>::type;

/// A list of values: "a sequence". Elements failing unplaced are placed by this array's close-up.
template <class Elem>
struct SequenceCodec : CodecBase {
    template <class T>
    static bool read(Reader& r, std::vector<T>& out) {
        if (r.peek() != '[') return r.fail_invalid_type("a sequence");
        if (!r.enter()) return false;
        Cursor cursor;
        bool more = false;
        for (;;) {
            if (!r.next_element(cursor, more)) break;
            if (!more) {
                r.leave();
                return true;
            }
            T item{};
            if (!Elem::read(r, item)) break;
            out.push_back(std::move(item));
        }
        r.place_after_close_up(false);
        r.leave();
        return false;
    }
    template <class T>
    static bool read(Context& c, const Value& v, std::vector<T>& out) {
        if (!v.is_array()) return c.fail(message::invalid_type(describe(v), "a sequence"));
        out.reserve(v.as_array().size());
        for (const Value& e : v.as_array()) {
            T item{};
            if (!Elem::read(c, e, item)) return false;
            out.push_back(std::move(item));
        }
        return true;
    }
    template <class T>
    static void write(Writer& w, const std::vector<T>& items) {
        w.begin_array();
        for (const T& item : items) Elem::write(w, item);
        w.end_array();
    }
};

/// None for null, else the inner value.
template <class Inner>
struct OptionalCodec : CodecBase {
    template <class T>
    static bool read(Reader& r, std::optional<T>& out) {
        if (r.peek() == 'n') {
            out.reset();
            return r.read_null();
        }
        return Inner::read(r, out.emplace());
    }
    template <class T>
    static bool read(Context& c, const Value& v, std::optional<T>& out) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        return Inner::read(c, v, out.emplace());
    }
    template <class T>
    static void write(Writer& w, const std::optional<T>& value) {
        if (value)
            Inner::write(w, *value);
        else
            w.null();
    }
};

/// A pair as the two-element array [first, second]: "a tuple of size 2". A shorter array fails with
/// "invalid length {n}, expected a tuple of size 2"; a longer one with "trailing characters" on the text
/// path and "invalid length {n}, expected 2 elements in sequence" on the buffered path.
template <class First, class Second>
struct PairCodec : CodecBase {
    static constexpr std::string_view expected = "a tuple of size 2";

    template <class A, class B>
    static bool read(Reader& r, std::pair<A, B>& out) {
        if (r.peek() != '[') return r.fail_invalid_type(expected);
        if (!r.enter()) return false;
        Cursor cursor;
        bool more = false;
        if (!r.next_element(cursor, more)) goto failed;
        if (!more) return short_text(r, 0);
        if (!First::read(r, out.first)) goto failed;
        if (!r.next_element(cursor, more)) goto failed;
        if (!more) return short_text(r, 1);
        if (!Second::read(r, out.second)) goto failed;
        if (!r.end_fixed_array()) goto failed;
        r.leave();
        return true;
    failed:
        r.place_after_close_up(false);
        r.leave();
        return false;
    }
    template <class A, class B>
    static bool read(Context& c, const Value& v, std::pair<A, B>& out) {
        if (!v.is_array()) return c.fail(message::invalid_type(describe(v), expected));
        const Array& a = v.as_array();
        if (a.empty()) return c.fail(message::invalid_length(0, expected));
        if (!First::read(c, a[0], out.first)) return false;
        if (a.size() < 2) return c.fail(message::invalid_length(1, expected));
        if (!Second::read(c, a[1], out.second)) return false;
        if (a.size() > 2) return c.fail(message::invalid_length(a.size(), message::count_in_sequence(2)));
        return true;
    }
    template <class A, class B>
    static void write(Writer& w, const std::pair<A, B>& pair) {
        w.begin_array();
        First::write(w, pair.first);
        Second::write(w, pair.second);
        w.end_array();
    }

  private:
    // The array ended early: its ']' is consumed, the failure stands where the reader is.
    static bool short_text(Reader& r, std::size_t given) {
        r.leave();
        return r.fail_at(r.index(), message::invalid_length(given, expected));
    }
};

/// A map from text to values as an object: "a map". Written in the map's (ascending) key order; a
/// repeated key keeps its later value.
template <class Elem>
struct MapCodec : CodecBase {
    template <class M>
    static bool read(Reader& r, M& out) {
        if (r.peek() != '{') return r.fail_invalid_type("a map");
        if (!r.enter()) return false;
        Cursor cursor;
        bool more = false;
        std::string_view key;
        for (;;) {
            if (!r.next_member(cursor, more, key)) break;
            if (!more) {
                r.leave();
                return true;
            }
            // The key's view dies with the next string read.
            std::string name(key);
            typename M::mapped_type item{};
            if (!Elem::read(r, item)) break;
            out.insert_or_assign(std::move(name), std::move(item));
        }
        r.place_after_close_up(true);
        r.leave();
        return false;
    }
    template <class M>
    static bool read(Context& c, const Value& v, M& out) {
        if (!v.is_object()) return c.fail(message::invalid_type(describe(v), "a map"));
        for (const Member& m : v.as_object()) {
            typename M::mapped_type item{};
            if (!Elem::read(c, m.value, item)) return false;
            out.insert_or_assign(m.key, std::move(item));
        }
        return true;
    }
    template <class M>
    static void write(Writer& w, const M& map) {
        w.begin_object();
        for (const auto& [key, item] : map) {
            w.key(key);
            Elem::write(w, item);
        }
        w.end_object();
    }
};

template <class T>
struct RecordCodec;
template <class T>
struct EnumCodec;
template <class T>
struct TaggedCodec;
template <class T>
struct AdjacentCodec;

namespace detail {

template <class T>
concept has_custom = requires {
    json_codec(std::type_identity<T>{});
};
template <class T>
concept has_record = requires {
    json_record(std::type_identity<T>{});
};
template <class T>
concept has_enum = requires {
    json_enum(std::type_identity<T>{});
};
template <class T>
concept has_tagged = requires {
    json_tagged(std::type_identity<T>{});
};
template <class T>
concept has_adjacent = requires {
    json_adjacent(std::type_identity<T>{});
};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_text_map : std::false_type {};
template <class V, class C, class A>
struct is_text_map<std::map<std::string, V, C, A>> : std::true_type {};
template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
/// The array whose entry I is `make.template operator()<I>()`: the tables by which the record and variant
/// codecs pick, at run time, the function made for one field or alternative.
template <class Entry, std::size_t N, class Make>
constexpr std::array<Entry, N> per_index(Make make) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<Entry, N>{make.template operator()<I>()...};
    }
    (std::make_index_sequence<N>{});
}

/// The std::variant a type is or derives from (tagged and adjacently tagged values).
template <class... A>
std::variant<A...> variant_base(const std::variant<A...>&);
template <class T>
using variant_base_t = decltype(variant_base(std::declval<const T&>()));

template <class T>
struct Pick {
    static auto pick() {
        if constexpr (has_custom<T>)
            return decltype(json_codec(std::type_identity<T>{})){};
        else if constexpr (has_record<T>)
            return RecordCodec<T>{};
        else if constexpr (has_enum<T>)
            return EnumCodec<T>{};
        else if constexpr (has_tagged<T>)
            return TaggedCodec<T>{};
        else if constexpr (has_adjacent<T>)
            return AdjacentCodec<T>{};
        else if constexpr (std::is_same_v<T, bool>)
            return BoolCodec{};
        else if constexpr (std::is_same_v<T, std::uint8_t>)
            return U8Codec{};
        else if constexpr (std::is_same_v<T, std::uint16_t>)
            return U16Codec{};
        else if constexpr (std::is_same_v<T, std::uint32_t>)
            return U32Codec{};
        else if constexpr (std::is_same_v<T, std::uint64_t>)
            return U64Codec{};
        else if constexpr (std::is_same_v<T, std::int32_t>)
            return I32Codec{};
        else if constexpr (std::is_same_v<T, std::int64_t>)
            return I64Codec{};
        else if constexpr (std::is_same_v<T, double>)
            return DoubleCodec{};
        else if constexpr (std::is_same_v<T, std::string>)
            return StringCodec{};
        else if constexpr (std::is_same_v<T, Value>)
            return ValueCodec{};
        else if constexpr (is_vector<T>::value)
            return SequenceCodec<typename Pick<typename T::value_type>::type>{};
        else if constexpr (is_text_map<T>::value)
            return MapCodec<typename Pick<typename T::mapped_type>::type>{};
        else if constexpr (is_pair<T>::value)
            return PairCodec<typename Pick<typename T::first_type>::type,
                             typename Pick<typename T::second_type>::type>{};
        else if constexpr (is_optional<T>::value)
            return OptionalCodec<typename Pick<typename T::value_type>::type>{};
        else
            static_assert(sizeof(T) == 0, "no JSON codec for this type");
    }
    using type = decltype(pick());
};

}  // namespace detail

}  // namespace cw::json
