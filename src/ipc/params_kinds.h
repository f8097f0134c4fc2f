#pragma once
// Value kinds of the parameter records beyond the elementary ones: typed ids, paths, enumeration words,
// the kind-tagged values, environment pairs and the untagged rule-example expectation.

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/ids.h"
#include "core/rule.h"
#include "core/severity.h"
#include "core/stream.h"
#include "ipc/params_records.h"
#include "ipc/params_tagged.h"
#include "ipc/request_fields.h"

namespace cw::ipc::wire {

/// A typed id: read as text ("a string"), then parsed; a refused text fails with the parser's message,
/// unplaced (the innermost record places it).
template <class Id>
struct IdKind {
    using type = Id;
    static Read<Id> parse(const std::string& text) {
        auto id = Id::parse(text);
        if (!id) return fail(id.error().to_string());
        return *id;
    }
    static Read<Id> text(TextIn& in) {
        auto s = Text::text(in);
        if (!s) return std::unexpected(s.error());
        return parse(*s);
    }
    static Read<Id> value(const json::Value& v) {
        auto s = Text::value(v);
        if (!s) return std::unexpected(s.error());
        return parse(*s);
    }
    static void write(json::Writer& out, const Id& id) { out.string(id.to_string()); }
};

inline constexpr char kPathStringName[] = "path string";

/// A file-system path taken unchanged from a string ("path string"). Writing a path that is not valid
/// UTF-8 fails the whole request.
struct PathKind {
    using type = std::filesystem::path;
    static Read<type> text(TextIn& in);
    static Read<type> value(const json::Value& v);
    static void write(json::Writer& out, const type& path);
};

/// Reads an enumeration word and gives its index: a string, or an object whose one key is the word with
/// a null value (a buffered value also takes an empty object there). The two paths refuse other shapes
/// with different texts ("expected value" against "string or map" / "map with a single key").
struct WordReader {
    std::span<const std::string_view> words;
    bool lenient = false;  // every unknown word is the last one (`Stream`)

    Read<std::size_t> text(TextIn& in) const;
    Read<std::size_t> value(const json::Value& v) const;

  private:
    Read<std::size_t> lookup(std::string_view word) const;
};

template <class E, const auto& Words, bool Lenient = false>
struct EnumKind {
    using type = E;
    static constexpr WordReader reader() {
        return WordReader{std::span<const std::string_view>(Words), Lenient};
    }
    static Read<E> text(TextIn& in) {
        auto i = reader().text(in);
        if (!i) return std::unexpected(i.error());
        return static_cast<E>(*i);
    }
    static Read<E> value(const json::Value& v) {
        auto i = reader().value(v);
        if (!i) return std::unexpected(i.error());
        return static_cast<E>(*i);
    }
    static void write(json::Writer& out, E e) { out.string(Words[static_cast<std::size_t>(e)]); }
};

using SeverityKind = EnumKind<core::Severity, core::SEVERITY_NAMES>;
using StreamKind = EnumKind<core::Stream, core::STREAM_NAMES, true>;
using RuleKindKind = EnumKind<core::RuleKind, core::RULE_KIND_NAMES>;
using RuleStatusKind = EnumKind<core::RuleStatus, core::RULE_STATUS_NAMES>;

/// Kind-tagged values: read through buffered values on both paths; on the payload text the tag word
/// must be a string, in a buffered value its variant index is taken too.
struct ScopeKind {
    using type = ActivationScope;
    static Read<type> text(TextIn& in);
    static Read<type> value(const json::Value& v);
    static void write(json::Writer& out, const type& v);
};
struct EnvironmentKind {
    using type = EnvironmentSpec;
    static Read<type> text(TextIn& in);
    static Read<type> value(const json::Value& v);
    static void write(json::Writer& out, const type& v);
};
struct SourcesKind {
    using type = SubscriptionSourceSel;
    static Read<type> text(TextIn& in);
    static Read<type> value(const json::Value& v);
    static void write(json::Writer& out, const type& v);
};

/// [[name, value], ...] in order.
struct EnvPairsKind {
    using type = EnvPairs;
    static Read<type> text(TextIn& in);
    static Read<type> value(const json::Value& v);
    static void write(json::Writer& out, const type& v);
};

/// `RuleExampleExpect`, taken whole as a buffered value on both paths: an object whose one `match`
/// member is a boolean is `NoMatch`; any other object that fits is `Match`.
struct ExpectKind {
    using type = core::RuleExampleExpect;
    static Read<type> text(TextIn& in);
    static Read<type> value(const json::Value& v);
    static void write(json::Writer& out, const type& v);
};

}  // namespace cw::ipc::wire
