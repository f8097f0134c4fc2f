#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "ipc/wire_reader.h"
#include "ipc/wire_writer.h"

// Reply records are described once, as a table of fields; the writer and the reader below both walk
// that table, so key order, the two kinds of optional field and defaults cannot drift apart.
//
// A record type R declares `static auto wire_fields()` returning a tuple of fields made with
// `required`, `or_null`, `omitted` and `defaulted`. `Wire<T>` is the codec of one value type:
// `write(WireWriter&, const T&)` and `read(const json::Value&) -> WireRead<T>`.

namespace cw::ipc {

template <class T, class Enable = void>
struct Wire;

/// How a field's key behaves when the value is none (or equal to its default).
enum class Presence : std::uint8_t {
    Required,         ///< always written; absent on read is an error
    OrNull,           ///< std::optional, key always written, null when none
    OmitWhenNone,     ///< std::optional, key left out when none
    OmitWhenDefault,  ///< plain value, key left out when equal to the default; absent reads as it
};

template <class R, class M, Presence P, class Codec>
struct Field {
    std::string_view key;
    M R::*member;
    M fallback{};
};

namespace detail {
template <class T>
struct optional_inner;
template <class T>
struct optional_inner<std::optional<T>> {
    using type = T;
};
}  // namespace detail

template <class R, class M>
constexpr auto required(std::string_view key, M R::*member) {
    return Field<R, M, Presence::Required, Wire<M>>{key, member};
}
template <class Codec, class R, class M>
constexpr auto required_as(std::string_view key, M R::*member) {
    return Field<R, M, Presence::Required, Codec>{key, member};
}
template <class R, class M>
constexpr auto or_null(std::string_view key, M R::*member) {
    return Field<R, M, Presence::OrNull, Wire<typename detail::optional_inner<M>::type>>{key, member};
}
template <class R, class M>
constexpr auto omitted(std::string_view key, M R::*member) {
    return Field<R, M, Presence::OmitWhenNone, Wire<typename detail::optional_inner<M>::type>>{key, member};
}
template <class R, class M>
auto defaulted(std::string_view key, M R::*member, M fallback) {
    return Field<R, M, Presence::OmitWhenDefault, Wire<M>>{key, member, std::move(fallback)};
}

/// The field table of a type defined elsewhere (a core record): specialise with `static auto fields()`.
template <class R>
struct WireFields;

template <class R>
concept WireRecord = requires {
    R::wire_fields();
}
|| requires {
    WireFields<R>::fields();
};

template <class R>
const auto& wire_table() {
    if constexpr (requires { R::wire_fields(); }) {
        static const auto table = R::wire_fields();
        return table;
    } else {
        static const auto table = WireFields<R>::fields();
        return table;
    }
}

// ---- writing -------------------------------------------------------------------------------------

template <class R, class M, Presence P, class Codec>
void write_field(ObjectWriter& object, const R& record, const Field<R, M, P, Codec>& field) {
    const M& value = record.*(field.member);
    if constexpr (P == Presence::Required) {
        Codec::write(object.key(field.key), value);
    } else if constexpr (P == Presence::OrNull) {
        WireWriter& out = object.key(field.key);
        if (value) {
            Codec::write(out, *value);
        } else {
            out.null();
        }
    } else if constexpr (P == Presence::OmitWhenNone) {
        if (value) Codec::write(object.key(field.key), *value);
    } else {
        if (!(value == field.fallback)) Codec::write(object.key(field.key), value);
    }
}

/// Writes every field of `record` into an object that the caller opened and will close.
template <WireRecord R>
void write_fields(ObjectWriter& object, const R& record) {
    std::apply([&](const auto&... field) { (write_field(object, record, field), ...); }, wire_table<R>());
}

template <WireRecord R>
void write_record(WireWriter& out, const R& record) {
    ObjectWriter object(out);
    object.open();
    write_fields(object, record);
    object.close();
}

// ---- reading -------------------------------------------------------------------------------------

template <class R, class M, Presence P, class Codec>
WireRead<void> read_field(const json::Value& object, R& record, const Field<R, M, P, Codec>& field) {
    auto index = find_member(object, field.key);
    if (!index) return std::unexpected(index.error());
    M& target = record.*(field.member);
    if (!*index) {
        if constexpr (P == Presence::Required) {
            return std::unexpected(missing_field(field.key));
        } else if constexpr (P == Presence::OmitWhenDefault) {
            target = field.fallback;
        } else {
            target.reset();
        }
        return {};
    }
    const json::Value& value = wire_value::object_at(object, **index);
    if constexpr (P != Presence::Required) {
        if (wire_value::is_null(value)) {
            if constexpr (P == Presence::OmitWhenDefault) {
                target = field.fallback;
            } else {
                target.reset();
            }
            return {};
        }
    }
    auto read = Codec::read(value);
    if (!read) return std::unexpected(within(field.key, std::move(read.error())));
    target = std::move(*read);
    return {};
}

/// Reads the fields of `record` from a JSON object; keys the table does not name are skipped.
template <WireRecord R>
WireRead<void> read_fields(const json::Value& object, R& record) {
    WireRead<void> status;
    std::apply(
        [&](const auto&... field) {
            ((status ? (void)(status = read_field(object, record, field)) : (void)0), ...);
        },
        wire_table<R>());
    return status;
}

template <WireRecord R>
WireRead<R> read_record(const json::Value& value) {
    if (!wire_value::is_object(value)) return std::unexpected(invalid_type(value, "a JSON object"));
    R record{};
    if (auto status = read_fields(value, record); !status) return std::unexpected(status.error());
    return record;
}

template <WireRecord R>
struct Wire<R> {
    static void write(WireWriter& out, const R& record) { write_record(out, record); }
    static WireRead<R> read(const json::Value& value) { return read_record<R>(value); }
};

// ---- value codecs --------------------------------------------------------------------------------

template <>
struct Wire<std::uint64_t> {
    static void write(WireWriter& out, std::uint64_t value) { out.u64(value); }
    static WireRead<std::uint64_t> read(const json::Value& value);
};
template <>
struct Wire<std::uint32_t> {
    static void write(WireWriter& out, std::uint32_t value) { out.u64(value); }
    static WireRead<std::uint32_t> read(const json::Value& value);
};
template <>
struct Wire<std::int32_t> {
    static void write(WireWriter& out, std::int32_t value) { out.i64(value); }
    static WireRead<std::int32_t> read(const json::Value& value);
};
template <>
struct Wire<bool> {
    static void write(WireWriter& out, bool value) { out.boolean(value); }
    static WireRead<bool> read(const json::Value& value);
};
template <>
struct Wire<std::string> {
    static void write(WireWriter& out, std::string_view value) { out.string(value); }
    static WireRead<std::string> read(const json::Value& value);
};

/// The path form: the path's bytes as a JSON string; a path that is not valid UTF-8 fails the reply.
template <>
struct Wire<std::filesystem::path> {
    static void write(WireWriter& out, const std::filesystem::path& value);
    static WireRead<std::filesystem::path> read(const json::Value& value);
};

/// Lists are arrays; an empty list is an empty array.
template <class T>
struct Wire<std::vector<T>> {
    static void write(WireWriter& out, const std::vector<T>& list) {
        out.raw('[');
        bool first = true;
        for (const T& item : list) {
            if (!first) out.raw(',');
            first = false;
            Wire<T>::write(out, item);
        }
        out.raw(']');
    }
    static WireRead<std::vector<T>> read(const json::Value& value) {
        if (!wire_value::is_array(value)) return std::unexpected(invalid_type(value, "a sequence"));
        std::vector<T> list;
        const std::size_t size = wire_value::array_size(value);
        list.reserve(size);
        for (std::size_t i = 0; i < size; ++i) {
            auto item = Wire<T>::read(wire_value::array_at(value, i));
            if (!item) return std::unexpected(within(std::to_string(i), std::move(item.error())));
            list.push_back(std::move(*item));
        }
        return list;
    }
};

/// A text map held sorted: written in ascending byte order of its keys.
template <>
struct Wire<std::map<std::string, std::string>> {
    static void write(WireWriter& out, const std::map<std::string, std::string>& map);
    static WireRead<std::map<std::string, std::string>> read(const json::Value& value);
};

/// A value that is written as null when none (inside lists or custom forms).
template <class T>
struct Wire<std::optional<T>> {
    static void write(WireWriter& out, const std::optional<T>& value) {
        if (value) {
            Wire<T>::write(out, *value);
        } else {
            out.null();
        }
    }
    static WireRead<std::optional<T>> read(const json::Value& value) {
        if (wire_value::is_null(value)) return std::optional<T>{};
        auto inner = Wire<T>::read(value);
        if (!inner) return std::unexpected(std::move(inner.error()));
        return std::optional<T>(std::move(*inner));
    }
};

/// Enumerations written as words: specialise WordTable<E> with `words` in enum order.
template <class E>
struct WordTable;

template <class E>
concept WordEnum = std::is_enum_v<E> && requires {
    WordTable<E>::words;
};

template <WordEnum E>
std::string_view word_of(E value) noexcept {
    const auto index = static_cast<std::size_t>(value);
    const auto& words = WordTable<E>::words;
    return index < words.size() ? words[index] : std::string_view{};
}

template <WordEnum E>
std::optional<E> enum_from_word(std::string_view word) noexcept {
    const auto& words = WordTable<E>::words;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == word) return static_cast<E>(i);
    }
    return std::nullopt;
}

template <WordEnum E>
struct Wire<E> {
    static void write(WireWriter& out, E value) { out.string(word_of(value)); }
    static WireRead<E> read(const json::Value& value) {
        auto text = wire_value::as_string(value);
        if (!text) return std::unexpected(invalid_type(value, "a word"));
        auto parsed = enum_from_word<E>(*text);
        if (!parsed) return std::unexpected(unknown_variant(*text, WordTable<E>::words));
        return *parsed;
    }
};

}  // namespace cw::ipc
