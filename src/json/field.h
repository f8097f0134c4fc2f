#pragma once

// A record's field table: `json::field<&R::member>("key", options...)` rows gathered by
// `json::record<R>("R", ...)`, with the presence each row gives its member (see record.h).

#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "json/codec.h"

namespace cw::json {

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

}  // namespace cw::json
