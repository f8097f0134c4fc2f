#pragma once

#include <array>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/model_error.h"

namespace cw::core {

/// 16 raw UUID bytes, in text order.
using UuidBytes = std::array<std::uint8_t, 16>;

/// A fresh version-7 UUID from the one process-wide generator: every value made later in this process
/// compares greater (bytewise) than every earlier one, also within one millisecond and when the system
/// clock steps back. Thread-safe.
UuidBytes new_uuid_v7() noexcept;

/// Version-7 UUIDs taken from the same generator a run at a time, one atomic step per run, for a caller
/// that makes many ids at one moment (the lines of one read). Its ids are unique and ascending, and above
/// every id made before each run was taken; an id made elsewhere while a run lasts may sort above the
/// rest of the run, so keep a block for one moment only. Not thread-safe.
class UuidV7Block {
  public:
    /// An id of a block in the form it is made from: `uuid_v7_of` gives its bytes.
    struct Parts {
        std::uint64_t tick = 0;
        std::uint64_t random = 0;
    };

    UuidBytes next() noexcept;
    /// The next id as its parts; its bytes only when they are asked for.
    Parts next_parts() noexcept {
        if (next_tick_ == end_tick_) refill(0);
        return Parts{next_tick_++, random_};
    }
    /// Takes a run of at least `count` ids at once (for the lines of one read, counted beforehand), so the
    /// next `count` ids cost no step of the generator.
    void reserve(std::uint64_t count) noexcept {
        if (end_tick_ - next_tick_ < count) refill(count);
    }
    /// Takes `count` ids at once, one after another: the first's parts; the k-th has the tick `k` above
    /// it and the same random bits. `give_back` returns the last ones, before any other id is taken.
    Parts take(std::uint64_t count) noexcept {
        reserve(count);
        const Parts first{next_tick_, random_};
        next_tick_ += count;
        return first;
    }
    void give_back(std::uint64_t count) noexcept { next_tick_ -= count; }

  private:
    void refill(std::uint64_t count) noexcept;

    std::uint64_t next_tick_ = 0;
    std::uint64_t end_tick_ = 0;
    std::uint64_t random_ = 0;
};

/// The bytes of the id a `UuidV7Block` made from `parts`.
UuidBytes uuid_v7_of(const UuidV7Block::Parts& parts) noexcept;

/// The version-5 (SHA-1, name-based) UUID of `name` under `name_space`.
UuidBytes uuid_v5(const UuidBytes& name_space, std::string_view name) noexcept;

/// Reads a UUID in any of the four text forms (32 hex digits; hyphenated 8-4-4-4-12; hyphenated in
/// braces; "urn:uuid:" then hyphenated), digits of either case. The failure is the reader's own
/// description: "invalid character: found `{}` at {}" (position counted from 1), "invalid length:
/// expected length 32 for simple format, found {}", "invalid group count: expected 5, found {}",
/// "invalid group length in group {}: expected {}, found {}", or "failed to parse a UUID".
std::expected<UuidBytes, std::string> parse_uuid(std::string_view text);

/// 32 lowercase hex digits, no hyphens.
std::string uuid_to_hex(const UuidBytes& bytes);

/// Tag types naming each identifier kind: the text prefix and, for the three kinds that have one, the
/// marker path printed by the debug form.
struct JobIdKind {
    static constexpr std::string_view prefix = "job";
    static constexpr std::string_view marker = "cinderwick_core::ids::JobIdKind";
};
struct BucketIdKind {
    static constexpr std::string_view prefix = "bkt";
    static constexpr std::string_view marker = "cinderwick_core::ids::BucketIdKind";
};
struct ProbeIdKind {
    static constexpr std::string_view prefix = "prb";
    static constexpr std::string_view marker = "cinderwick_core::ids::ProbeIdKind";
};
struct EventIdKind {
    static constexpr std::string_view prefix = "evt";
    static constexpr std::string_view marker = "";
};
struct FrameIdKind {
    static constexpr std::string_view prefix = "frm";
    static constexpr std::string_view marker = "";
};
struct RuleIdKind {
    static constexpr std::string_view prefix = "rul";
    static constexpr std::string_view marker = "";
};

/// The namespace under which a rule's text id is turned into its `RuleId`.
inline constexpr UuidBytes RULE_ID_NAMESPACE = {0xa3, 0xb5, 0xc7, 0xd9, 0xe1, 0xf2, 0x4a, 0x6b,
                                                0x8c, 0x0d, 0x1e, 0x2f, 0x3a, 0x4b, 0x5c, 0x6d};

/// A typed identifier: 16 bytes, copied by value, compared and hashed bytewise. Text form: the kind's
/// three-letter prefix, "_", 32 lowercase hex digits (36 characters). A default-constructed id is the
/// all-zero value, which `generate` never returns.
template <class Kind>
class TypedId {
  public:
    static constexpr std::string_view prefix = Kind::prefix;

    constexpr TypedId() = default;
    explicit constexpr TypedId(const UuidBytes& bytes) noexcept : bytes_(bytes) {}

    /// A fresh version-7 id (the `new` of the other kinds; a `RuleId` is only ever derived).
    static TypedId generate() noexcept requires(!std::same_as<Kind, RuleIdKind>) {
        return TypedId(new_uuid_v7());
    }

    /// The `RuleId` of a rule's text id: version-5 UUID of its UTF-8 bytes under `RULE_ID_NAMESPACE`.
    static TypedId derive(std::string_view rule_text_id) noexcept requires std::same_as<Kind, RuleIdKind> {
        return TypedId(uuid_v5(RULE_ID_NAMESPACE, rule_text_id));
    }

    /// Reads the text form: the text is cut at its first "_"; the part before must be the prefix
    /// exactly; the rest is read by `parse_uuid` in any of its four forms. Every failure is
    /// `ModelError::IdParse` with the whole input and one of the messages "missing '_' separator",
    /// "expected prefix '{}' got '{}'" or the UUID reader's own.
    static std::expected<TypedId, ModelError> parse(std::string_view text);

    const UuidBytes& bytes() const noexcept { return bytes_; }

    /// The canonical text form, whatever form was read.
    std::string to_string() const {
        std::string out;
        out.reserve(36);
        out.append(prefix);
        out.push_back('_');
        out.append(uuid_to_hex(bytes_));
        return out;
    }

    /// Debug form for logs: "cinderwick_core::ids::BucketIdKind(bkt_...)"; only for the job, bucket
    /// and probe kinds.
    std::string debug_string() const requires(!Kind::marker.empty()) {
        return std::string(Kind::marker) + "(" + to_string() + ")";
    }

    friend constexpr bool operator==(const TypedId&, const TypedId&) = default;
    friend constexpr auto operator<=>(const TypedId&, const TypedId&) = default;

  private:
    UuidBytes bytes_{};
};

/// Reads an id body of the given prefix (shared by every kind's `parse`).
std::expected<UuidBytes, ModelError> parse_typed_id(std::string_view text, std::string_view prefix);

template <class Kind>
std::expected<TypedId<Kind>, ModelError> TypedId<Kind>::parse(std::string_view text) {
    auto bytes = parse_typed_id(text, prefix);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return TypedId(*bytes);
}

using JobId = TypedId<JobIdKind>;
using BucketId = TypedId<BucketIdKind>;
using ProbeId = TypedId<ProbeIdKind>;
using EventId = TypedId<EventIdKind>;
using FrameId = TypedId<FrameIdKind>;
using RuleId = TypedId<RuleIdKind>;

}  // namespace cw::core

template <class Kind>
struct std::hash<cw::core::TypedId<Kind>> {
    std::size_t operator()(const cw::core::TypedId<Kind>& id) const noexcept {
        // The low half of a v7 id is random and of a v5 id a hash: good spread on its own.
        std::uint64_t high = 0;
        std::uint64_t low = 0;
        std::memcpy(&high, id.bytes().data(), 8);
        std::memcpy(&low, id.bytes().data() + 8, 8);
        return static_cast<std::size_t>(low ^ (high * 0x9e3779b97f4a7c15ull));
    }
};

template <class Kind>
struct fmt::formatter<cw::core::TypedId<Kind>> : fmt::formatter<std::string_view> {
    auto format(const cw::core::TypedId<Kind>& id, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
    }
};
