/*
 * Reads a record type T from JSON text or from a held Value, and writes it as an object, all
 * driven by the constant field table that json_record yields for T. Per-field readers, settlers
 * and presence flags are built as arrays indexed by field position, so the run-time loops over
 * keys or elements reach each field's compile-time type. Both read paths accept an object (keys in
 * any order, unknown keys skipped, a repeated known key rejected) or an array (fields by
 * position). Fields never given are settled afterwards: a required one fails, an optional one is
 * reset, and any other keeps what `out` already held.
 */
#pragma once

// The codec of a record: reads its field table's object or array form from the text or a held value
// and writes it as an object (the rules are in record.h).

#include <array>
#include <bitset>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "json/codec.h"
#include "json/describe.h"
#include "json/field.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/words.h"
#include "json/writer.h"

namespace cw::json {

// Evaluated once as a constant, so every table below indexes the same field list.
template <class T>
inline constexpr auto record_desc = json_record(std::type_identity<T>{});

template <class T>
struct RecordCodec : CodecBase {
    using Desc = std::remove_cvref_t<decltype(record_desc<T>)>;
    static constexpr std::size_t size = std::tuple_size_v<decltype(Desc::fields)>;
    template <std::size_t I>
    using field_t = std::tuple_element_t<I, decltype(Desc::fields)>;

    static constexpr TypeText type_text() { return TypeText{"struct", record_desc<T>.name, {}}; }

    // Keys in field order; find scans them linearly and returns the first match, so a repeated key
    // in the table can only ever reach its first field.
    static constexpr auto keys = detail::per_index<std::string_view, size>(
        []<std::size_t I> { return std::get<I>(record_desc<T>.fields).key; });

    static int find(std::string_view key) {
        for (std::size_t i = 0; i < size; ++i)
            if (keys[i] == key) return static_cast<int>(i);
        return -1;
    }

    // One reader per field, selected by index at run time.
    template <std::size_t I>
    static bool read_field_text(Reader& r, T& out) {
        using F = field_t<I>;
        // The field's member pointer applied to `out`, so the field codec decodes straight into
        // the record.
        auto& m = out.*F::member;
        if constexpr (F::presence == Presence::optional) {
            // A value starting with 'n' is taken as null and clears the optional; anything else
            // constructs a fresh value with emplace and decodes into it.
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
        // The held path checks for null directly instead of peeking at the text.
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
        // Only callers that pass a missing-field or length message reach this branch; other
        // presences are given an empty message that is never used.
        if constexpr (F::presence == Presence::required) {
            return c.fail(std::move(message));
        } else {
            // A field whose presence is neither required nor optional is left untouched, keeping
            // whatever `out` held before the read.
            if constexpr (F::presence == Presence::optional) (out.*F::member).reset();
            return true;
        }
    }

    using TextReader = bool (*)(Reader&, T&);
    using HeldReader = bool (*)(Context&, const Value&, T&);
    using Settler = bool (*)(Context&, T&, std::string);
    static constexpr auto text_readers =
        detail::per_index<TextReader, size>([]<std::size_t I> { return &read_field_text<I>; });
    static constexpr auto held_readers =
        detail::per_index<HeldReader, size>([]<std::size_t I> { return &read_field_held<I>; });
    static constexpr auto settlers =
        detail::per_index<Settler, size>([]<std::size_t I> { return &settle<I>; });
    static constexpr auto required = detail::per_index<bool, size>(
        []<std::size_t I> { return field_t<I>::presence == Presence::required; });

    // ---- text path ----

    static bool read(Reader& r, T& out) { return read_as(r, out, type_text()); }

    // Callers may pass another TypeText so array-length messages name their own type, as in
    // "struct variant T::V" instead of "struct R".
    static bool read_as(Reader& r, T& out, const TypeText& tt) {
        int b = r.peek();
        if (b == '{') return read_object(r, out);
        if (b == '[') return read_array(r, out, tt);
        return r.fail_invalid_type(tt.text());
    }

    static bool read_object(Reader& r, T& out) {
        if (!r.enter()) return false;
        // One bit per field, set when its key is read; its width is never zero.
        std::bitset<size == 0 ? 1 : size> seen;
        Cursor cursor;
        bool more = false;
        std::string_view key;
        for (;;) {
            if (!r.next_key(cursor, more, key)) break;
            // The closing brace was reached: every field not seen is settled, and a failure there
            // is placed at the reader's current index.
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
            // Only known keys are marked seen, so an unknown key may repeat freely while a second
            // known key fails before its value is read.
            if (i >= 0 && seen[i]) {
                r.fail(message::duplicate_field(key));
                break;
            }
            if (!r.expect_colon()) break;
            if (i < 0) {
                // An unknown key's whole value is skipped and the loop moves on.
                if (!r.skip_value()) break;
                continue;
            }
            seen.set(i);
            if (!text_readers[i](r, out)) break;
        }
        // Every failure inside the loop ends here, placing the error relative to the object's
        // close before leaving.
        r.place_after_close_up(true);
        r.leave();
        return false;
    }

    // Fields are taken by position. For three fields and the text [1], field 0 is read, the close
    // is met at i = 1, and fields 1 and 2 are settled; if field 1 is required, the read fails with
    // invalid_length(1, "struct R with 3 elements").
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
        // All fields were read, so the array must close here; an extra element fails in
        // end_fixed_array.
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
        // Unlike the text path, a failing field read returns at once, because there is no reader
        // position to restore.
        std::bitset<size == 0 ? 1 : size> seen;
        for (const Member& m : members) {
            int i = find(m.key);
            // Members whose key is not a field are ignored, including repeats of them.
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
        // Reads at most `size` elements; a shorter array leaves the trailing fields to be settled
        // below.
        for (std::size_t i = 0; i < size && i < given; ++i)
            if (!held_readers[i](c, elements[i], out)) return false;
        for (std::size_t j = given; j < size; ++j)
            if (!settlers[j](
                    c, out, required[j] ? message::invalid_length(j, tt.with_elements(size)) : std::string()))
                return false;
        // Extra elements are reported only after every field has been read, so a field error wins
        // over the length error. With two fields and three elements, both fields are read and then
        // invalid_length(3, count_in_sequence(2)) is recorded.
        if (given > size) return c.fail(message::invalid_length(given, message::count_in_sequence(size)));
        return true;
    }

    // ---- writer ----

    static void write(Writer& w, const T& value) {
        // Writing always uses the object form, even for records that were read from an array.
        w.begin_object();
        write_members(w, value);
        w.end_object();
    }

    /// The members without the braces (tagged values write their tag first).
    static void write_members(Writer& w, const T& value) {
        // The fold expression writes the fields in table order, which fixes the key order of the
        // output.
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
            // One default-built T per field instantiation, which requires T to be
            // default-constructible; a field equal to its value there is omitted.
            static const T defaults{};
            if (m == defaults.*F::member) return;
        }
        if constexpr (F::presence == Presence::optional) {
            // An empty optional is written as null only when the field asks for it, otherwise its
            // key is left out.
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

}  // namespace cw::json
