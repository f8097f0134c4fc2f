/*
 * Turns each record's RecordDef field tuple into text and value readers and one writer. A runtime
 * key or array position is resolved to a field index by field_index, and read_field_at maps that
 * index back to the compile-time Field type, so the right kind and absence rule read into the
 * member. Object reading keeps a 64-bit mask, `seen`, one bit per field index, that catches
 * duplicates and, after the object closes, feeds settle_missing. Text readers place their errors
 * through TextIn; value readers leave them unplaced. RecordKind lets a record serve as a field
 * kind, so records nest through the same code.
 */
#pragma once
// Field tables: each record declares its fields once (key, value kind, absence word, write rule) and the
// object reader, the array reader, both reading paths (payload text, buffered value) and the writer are
// generated from that one table, so declaration order, defaults and write rules cannot drift apart.
//
// A value kind K provides:
//   using type = ...;
//   static Read<type> text(TextIn&);          // reader standing before the value
//   static Read<type> value(const json::Value&);
//   static void write(json::Writer&, const type&);

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ipc/request_reader.h"

namespace cw::ipc::wire {

// required fails when absent (missing field, or a length error in array form); optional becomes
// empty when absent or null; defaulted keeps the member value of R{} when absent.
enum class Absence : std::uint8_t { required, optional, defaulted };
// Only non-optional fields consult this: if_nonempty skips values whose empty() is true, while
// optional fields are written whenever they hold a value, whatever their Emit.
enum class Emit : std::uint8_t { always, if_present, if_nonempty };

template <class M>
struct MemberOf;
// Splits a pointer to member into the record it belongs to and the member's type.
template <class R, class T>
struct MemberOf<T R::*> {
    using record = R;
    using type = T;
};

// Everything but the key is a compile-time constant, so every entry of a RecordDef tuple has its
// own type and carries its kind and rules to the reader and writer without runtime lookups.
template <auto Member, class K, Absence A, Emit E>
struct Field {
    using kind = K;
    static constexpr auto member = Member;
    static constexpr Absence absence = A;
    static constexpr Emit emit = E;
    std::string_view key;
};

/// Absent: "missing field"; null: refused by the kind. Always written.
template <auto Member, class K>
constexpr auto required(std::string_view key) {
    return Field<Member, K, Absence::required, Emit::always>{key};
}
/// Absent or null: none. Written only when present.
template <auto Member, class K>
constexpr auto optional(std::string_view key) {
    return Field<Member, K, Absence::optional, Emit::if_present>{key};
}
/// Absent: the record's default member value; null: refused by the kind.
template <auto Member, class K, Emit E = Emit::always>
constexpr auto defaulted(std::string_view key) {
    // E defaults to always; passing Emit::if_nonempty drops an empty string or list from the
    // output.
    return Field<Member, K, Absence::defaulted, E>{key};
}

/// Specialised per record: `name` (for "struct {name}") and `fields` (a tuple of Field).
template <class R>
struct RecordDef;

template <class R>
constexpr std::size_t field_count = std::tuple_size_v<std::decay_t<decltype(RecordDef<R>::fields)>>;

// E.g. a record named "Job" gives "struct Job", the expected-type text when the value is neither
// object nor array.
template <class R>
std::string struct_text() {
    return fmt::format("struct {}", RecordDef<R>::name);
}
// The count is the number of declared fields: one field gives "struct Job with 1 element", three
// give "struct Job with 3 elements".
template <class R>
std::string length_text() {
    constexpr std::size_t n = field_count<R>;
    return fmt::format("struct {} with {} {}", RecordDef<R>::name, n, n == 1 ? "element" : "elements");
}

// ------------------------------------------------------------------ elementary kinds

template <std::uint64_t Max>
struct UIntBase {
    // An unsigned integer up to Max passes; a larger one or any negative integer is of the right
    // type but out of range (invalid_value); any other number kind is refused as the wrong type.
    // For U16, 70000 and -1 are invalid values while 1.5 is an invalid type.
    static Read<std::uint64_t> check(const Number& n, std::string_view name) {
        if (n.kind == json::Kind::unsigned_integer) {
            if (n.u <= Max) return n.u;
            return fail(invalid_value(describe(n), name));
        }
        if (n.kind == json::Kind::negative_integer) return fail(invalid_value(describe(n), name));
        return fail(invalid_type(describe(n), name));
    }
};

template <class T, std::uint64_t Max, const char* Name>
struct UIntKind {
    using type = T;
    // Only a leading '-' or digit is read as a number, so -1 reaches the range check and reports a
    // value error; check's unplaced error is then placed by `in`, and any other start is a type
    // error at the current position.
    static Read<T> text(TextIn& in) {
        auto c = in.peek();
        if (c && (*c == '-' || (*c >= '0' && *c <= '9'))) {
            auto n = in.read_number();
            if (!n) return std::unexpected(n.error());
            auto v = UIntBase<Max>::check(*n, Name);
            if (!v) return std::unexpected(in.place(v.error()));
            return static_cast<T>(*v);
        }
        return std::unexpected(in.invalid_type_here(Name));
    }
    // The buffered path has no position, so its errors stay unplaced for the caller to place.
    static Read<T> value(const json::Value& v) {
        if (!v.is_number()) return fail(invalid_type(describe(v), Name));
        auto r = UIntBase<Max>::check(number_of(v), Name);
        if (!r) return std::unexpected(r.error());
        return static_cast<T>(*r);
    }
    static void write(json::Writer& out, T v) { out.unsigned_integer(v); }
};

// Each array supplies the expected-type name of one kind; U64 and Usize share type and range and
// differ only in the name their messages show.
inline constexpr char kU16[] = "u16";
inline constexpr char kU32[] = "u32";
inline constexpr char kU64[] = "u64";
inline constexpr char kUsize[] = "usize";

using U16 = UIntKind<std::uint16_t, 0xFFFF, kU16>;
using U32 = UIntKind<std::uint32_t, 0xFFFFFFFF, kU32>;
using U64 = UIntKind<std::uint64_t, std::numeric_limits<std::uint64_t>::max(), kU64>;
using Usize = UIntKind<std::uint64_t, std::numeric_limits<std::uint64_t>::max(), kUsize>;

struct Bool {
    using type = bool;
    // Only a leading 't' or 'f' goes to read_bool; null, numbers and strings are refused as "a
    // boolean".
    static Read<bool> text(TextIn& in) {
        auto c = in.peek();
        if (c && (*c == 't' || *c == 'f')) {
            return in.read_bool();
        }
        return std::unexpected(in.invalid_type_here("a boolean"));
    }
    static Read<bool> value(const json::Value& v) {
        if (!v.is_bool()) return fail(invalid_type(describe(v), "a boolean"));
        return v.as_bool();
    }
    static void write(json::Writer& out, bool v) { out.boolean(v); }
};

template <const char* Name>
struct TextKind {
    using type = std::string;
    // Only a leading quote is read as a string; the text read is copied into an owned std::string.
    static Read<std::string> text(TextIn& in) {
        auto c = in.peek();
        if (c && *c == '"') {
            auto s = in.read_str();
            if (!s) return std::unexpected(s.error());
            return std::string(*s);
        }
        return std::unexpected(in.invalid_type_here(Name));
    }
    static Read<std::string> value(const json::Value& v) {
        if (!v.is_string()) return fail(invalid_type(describe(v), Name));
        return v.as_string();
    }
    static void write(json::Writer& out, const std::string& v) { out.string(v); }
};

inline constexpr char kAString[] = "a string";
using Text = TextKind<kAString>;

/// A list of K in a JSON array ("a sequence").
template <class K>
struct List {
    using type = std::vector<typename K::type>;
    // Anything but '[' is refused as "a sequence"; the array form is read through container with
    // false, the flag read_record_text passes as true only for objects.
    static Read<type> text(TextIn& in) {
        auto c = in.peek();
        if (!c || *c != '[') return std::unexpected(in.invalid_type_here("a sequence"));
        return container<type>(in, false, elements);
    }
    // Elements are read in order and the first failing one ends the read with its error; no
    // partial list is returned.
    static Read<type> value(const json::Value& v) {
        if (!v.is_array()) return fail(invalid_type(describe(v), "a sequence"));
        type out;
        out.reserve(v.as_array().size());
        for (const auto& item : v.as_array()) {
            auto e = K::value(item);
            if (!e) return std::unexpected(e.error());
            out.push_back(std::move(*e));
        }
        return out;
    }
    static void write(json::Writer& out, const type& v) {
        out.begin_array();
        for (const auto& e : v) {
            K::write(out, e);
        }
        out.end_array();
    }

  private:
    // The loop ends when next_element reports no further element; any element error ends the whole
    // list.
    static Read<type> elements(TextIn& in) {
        type out;
        bool first = true;
        while (true) {
            auto more = in.next_element(first);
            if (!more) return std::unexpected(more.error());
            if (!*more) return out;
            auto e = K::text(in);
            if (!e) return std::unexpected(e.error());
            out.push_back(std::move(*e));
        }
    }
};

// ------------------------------------------------------------------ records

template <class R>
struct RecordKind;

namespace detail {

template <class F>
using field_value_t = typename F::kind::type;

// Only optional fields accept null, reading it and emptying the slot; for other fields a null
// reaches the kind, which refuses it as a wrong type.
template <class F, class R>
Status read_field_text(TextIn& in, R& r) {
    auto& slot = r.*(F::member);
    if constexpr (F::absence == Absence::optional) {
        auto c = in.peek();
        if (c && *c == 'n') {
            if (auto st = in.read_null(); !st) return st;
            slot.reset();
            return {};
        }
    }
    auto v = F::kind::text(in);
    if (!v) return std::unexpected(v.error());
    slot = std::move(*v);
    return {};
}

// Same rule as the text path: null empties an optional slot, and any other value goes through the
// kind and is assigned on success.
template <class F, class R>
Status read_field_value(const json::Value& j, R& r) {
    auto& slot = r.*(F::member);
    if constexpr (F::absence == Absence::optional) {
        if (j.is_null()) {
            slot.reset();
            return {};
        }
    }
    auto v = F::kind::value(j);
    if (!v) return std::unexpected(v.error());
    slot = std::move(*v);
    return {};
}

// The || fold stops at the first match, so the lowest declared index wins if two fields shared a
// key; an unknown key gives -1.
template <class R, std::size_t... I>
int field_index(std::string_view key, std::index_sequence<I...>) {
    int found = -1;
    (void)((found < 0 && std::get<I>(RecordDef<R>::fields).key == key ? (found = static_cast<int>(I), true)
                                                                      : false) ||
           ...);
    return found;
}

template <class R>
int field_index(std::string_view key) {
    return field_index<R>(key, std::make_index_sequence<field_count<R>>{});
}

// Calls `reader` with the Field type at position `index`; an index beyond the fields calls nothing
// and leaves `st` default-constructed.
template <class R, class Reader>
Status read_field_at(std::size_t index, Reader&& reader) {
    Status st;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((index == I ? (st = reader.template operator()<
                                   std::tuple_element_t<I, std::decay_t<decltype(RecordDef<R>::fields)>>>(),
                              true)
                           : false) ||
               ...);
    }
    (std::make_index_sequence<field_count<R>>{});
    return st;
}

/// After the object ended: the first required field not given fails; the rest keep their defaults.
template <class R>
Status settle_missing(std::uint64_t seen) {
    Status st;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((std::get<I>(RecordDef<R>::fields).absence == Absence::required && !(seen & (1ull << I))
                    ? (st = fail(missing_field(std::get<I>(RecordDef<R>::fields).key)), true)
                    : false) ||
               ...);
    }
    (std::make_index_sequence<field_count<R>>{});
    return st;
}

/// An array that ended before field `from`: the first remaining required field fails with its position.
template <class R>
Status settle_short_array(std::size_t from) {
    // Positions from `from` on were not given; e.g. a record "Job" with three required fields read
    // from [1] fails at position 1 with "struct Job with 3 elements", while trailing optional or
    // defaulted fields simply keep their defaults.
    Status st;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((I >= from && std::get<I>(RecordDef<R>::fields).absence == Absence::required
                    ? (st = fail(invalid_length(I, length_text<R>())), true)
                    : false) ||
               ...);
    }
    (std::make_index_sequence<field_count<R>>{});
    return st;
}

template <class R>
Read<R> object_text(TextIn& in) {
    // Starting from R{} gives optional and defaulted fields their declared member values before
    // any key is read.
    R r{};
    std::uint64_t seen = 0;
    bool first = true;
    while (true) {
        auto key = in.next_key(first);
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        const int index = field_index<R>(**key);
        // An unknown key still needs its colon and value consumed, at any depth, before the next
        // key can be read.
        if (index < 0) {
            if (auto st = in.object_colon(); !st) return std::unexpected(st.error());
            if (auto st = in.skip_value(); !st) return std::unexpected(st.error());
            continue;
        }
        const std::uint64_t bit = 1ull << index;
        // The duplicate check comes before the colon, so a repeated key fails even if its value is
        // malformed.
        if (seen & bit) return fail(duplicate_field(**key));
        seen |= bit;
        if (auto st = in.object_colon(); !st) return std::unexpected(st.error());
        auto st = read_field_at<R>(static_cast<std::size_t>(index),
                                   [&]<class F>() { return read_field_text<F>(in, r); });
        if (!st) return std::unexpected(st.error());
    }
    if (auto st = settle_missing<R>(seen); !st) return std::unexpected(st.error());
    return r;
}

template <class R>
Read<R> array_text(TextIn& in) {
    R r{};
    bool first = true;
    // Array elements fill fields by declaration position, and an early end is settled against the
    // remaining fields.
    for (std::size_t i = 0; i < field_count<R>; ++i) {
        auto more = in.next_element(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) {
            if (auto st = settle_short_array<R>(i); !st) return std::unexpected(st.error());
            return r;
        }
        auto st = read_field_at<R>(i, [&]<class F>() { return read_field_text<F>(in, r); });
        if (!st) return std::unexpected(st.error());
    }
    return r;
}

}  // namespace detail

/// Reads a record from the payload text: object or array form, anything else refused with
/// "struct {name}". Unplaced failures inside are placed after the record's close-up.
template <class R>
Read<R> read_record_text(TextIn& in) {
    auto c = in.peek();
    // The object form goes through container with true and the array form with false; any other
    // leading character is a type error naming "struct {name}".
    if (c && *c == '{') return container<R>(in, true, detail::object_text<R>);
    if (c && *c == '[') return container<R>(in, false, detail::array_text<R>);
    return std::unexpected(in.invalid_type_here(struct_text<R>()));
}

/// Reads a record from a buffered value; failures are unplaced.
template <class R>
Read<R> read_record_value(const json::Value& v) {
    // Same rules as the text path, minus positions: unknown keys are skipped, a repeated known key
    // fails, and required fields not given are settled after the loop.
    R r{};
    if (v.is_object()) {
        std::uint64_t seen = 0;
        for (const auto& [key, item] : v.as_object()) {
            const int index = detail::field_index<R>(key);
            if (index < 0) continue;
            const std::uint64_t bit = 1ull << index;
            if (seen & bit) return fail(duplicate_field(key));
            seen |= bit;
            auto st = detail::read_field_at<R>(static_cast<std::size_t>(index), [&]<class F>() {
                return detail::read_field_value<F>(item, r);
            });
            if (!st) return std::unexpected(st.error());
        }
        if (auto st = detail::settle_missing<R>(seen); !st) return std::unexpected(st.error());
        return r;
    }
    // A shorter array settles the remaining fields by position; a longer one fails with its
    // element count, e.g. three elements for a two-field record give invalid_length 3 against the
    // count text for 2.
    if (v.is_array()) {
        const std::size_t n = field_count<R>;
        for (std::size_t i = 0; i < n; ++i) {
            if (i >= v.as_array().size()) {
                if (auto st = detail::settle_short_array<R>(i); !st) return std::unexpected(st.error());
                break;
            }
            auto st = detail::read_field_at<R>(
                i, [&]<class F>() { return detail::read_field_value<F>(v.as_array()[i], r); });
            if (!st) return std::unexpected(st.error());
        }
        if (v.as_array().size() > n)
            return fail(invalid_length(v.as_array().size(), json::message::count_in_sequence(n)));
        return r;
    }
    // A value that is neither object nor array is refused as "struct {name}".
    return fail(invalid_type(describe(v), struct_text<R>()));
}

namespace detail {
// Types with empty() answer through it; any other type never counts as empty, so if_nonempty on a
// number or bool always writes it.
template <class T>
bool is_empty_value(const T& v) {
    if constexpr (requires { v.empty(); }) {
        return v.empty();
    } else {
        return false;
    }
}
}  // namespace detail

/// Writes a record as one compact object, keys in declaration order, by each field's write rule.
template <class R>
void write_record(json::Writer& out, const R& r) {
    // Each field is written in tuple order by an immediately invoked lambda, whose early return
    // skips only that field: an empty optional writes no key at all, and an if_nonempty field
    // whose value is empty is left out.
    out.begin_object();
    std::apply(
        [&](const auto&... field) {
            (
                [&] {
                    using F = std::decay_t<decltype(field)>;
                    const auto& slot = r.*(F::member);
                    if constexpr (F::absence == Absence::optional) {
                        if (!slot) return;
                        out.key(field.key);
                        F::kind::write(out, *slot);
                    } else {
                        if constexpr (F::emit == Emit::if_nonempty) {
                            if (detail::is_empty_value(slot)) return;
                        }
                        out.key(field.key);
                        F::kind::write(out, slot);
                    }
                }(),
                ...);
        },
        RecordDef<R>::fields);
    out.end_object();
}

/// A nested record as a value kind.
template <class R>
struct RecordKind {
    using type = R;
    // Reading and writing go straight to the record functions, so a record nested as a field obeys
    // the same object and array forms, absence rules and write rules as a top-level one.
    static Read<R> text(TextIn& in) { return read_record_text<R>(in); }
    static Read<R> value(const json::Value& v) { return read_record_value<R>(v); }
    static void write(json::Writer& out, const R& r) { write_record(out, r); }
};

}  // namespace cw::ipc::wire
