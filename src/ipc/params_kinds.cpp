/*
 * Reads and writes the parameter kinds that need more than a plain scalar: paths, enumeration
 * words, three kind-tagged enumerations (activation scope, environment, subscription sources),
 * environment variable pairs and a rule example's expectation. Each kind has a `text` reader that
 * works on the streaming `TextIn`, a `value` reader for an already parsed `json::Value`, and a
 * `write` to a `json::Writer`. A tagged value is read in two steps: `tagged_text` or
 * `tagged_value` splits it into a `TaggedParts` (the variant index plus the remaining members or
 * elements), then `scope_from`, `environment_from` or `sources_from` build the variant from those
 * parts through `variant_field` and `field_in_body`.
 */
#include "ipc/params_kinds.h"

#include <fmt/format.h>

namespace cw::ipc::wire {
namespace {

/// Texts of one kind-tagged enumeration: its type name, words, and per variant the field key ("" for
/// a variant without a field) and CamelCase variant name.
struct TaggedSpec {
    // The three spans are indexed by the same variant position, so each must list its variants in
    // one order.
    std::string_view type;
    std::span<const std::string_view> words;
    std::span<const std::string_view> field_keys;
    std::span<const std::string_view> variant_names;
};

// The array order must follow the alternatives of each variant type, because the `write` functions
// index the words by `value.index()` and the `*_from` switches use positions 0, 1, 2… An empty key
// marks a variant that carries no field.
constexpr std::array<std::string_view, 4> kScopeWords = {"global", "bucket", "job", "probe"};
constexpr std::array<std::string_view, 4> kScopeKeys = {"", "bucket_id", "job_id", "probe_id"};
constexpr std::array<std::string_view, 4> kScopeNames = {"Global", "Bucket", "Job", "Probe"};
constexpr std::array<std::string_view, 3> kEnvWords = {"local", "wsl_distro", "ssh_host"};
constexpr std::array<std::string_view, 3> kEnvKeys = {"", "distro", "host"};
constexpr std::array<std::string_view, 3> kEnvNames = {"Local", "WslDistro", "SshHost"};
constexpr std::array<std::string_view, 4> kSourceWords = {"all", "jobs", "buckets", "probes"};
constexpr std::array<std::string_view, 4> kSourceKeys = {"", "jobs", "buckets", "probes"};
constexpr std::array<std::string_view, 4> kSourceNames = {"All", "Jobs", "Buckets", "Probes"};

constexpr TaggedSpec kScope{"ActivationScope", kScopeWords, kScopeKeys, kScopeNames};
constexpr TaggedSpec kEnvironment{"EnvironmentSpec", kEnvWords, kEnvKeys, kEnvNames};
constexpr TaggedSpec kSources{"SubscriptionSourceSel", kSourceWords, kSourceKeys, kSourceNames};

/// A tagged value with its tag read and the rest retained in order.
struct TaggedParts {
    // `variant` is a position in the spec's arrays; `array_form` tells whether the rest of the
    // body sits in `pairs` or in `items`.
    std::size_t variant = 0;
    bool array_form = false;
    std::vector<json::Member> pairs;  // object form
    std::vector<json::Value> items;   // array form
};

// Linear search. On a miss, every word is listed, e.g. "unknown variant `x`, expected one of
// `local`, `wsl_distro`, `ssh_host`" for the environment spec.
Read<std::size_t> tag_word(const TaggedSpec& spec, std::string_view word) {
    for (std::size_t i = 0; i < spec.words.size(); ++i) {
        if (spec.words[i] == word) return i;
    }
    std::string list = "one of ";
    for (std::size_t i = 0; i < spec.words.size(); ++i) {
        if (i) list += ", ";
        list += fmt::format("`{}`", spec.words[i]);
    }
    return fail(fmt::format("unknown variant `{}`, expected {}", word, list));
}

// The streaming form accepts only a string tag, unlike `tag_from_value`, which also takes an
// index. A lookup failure is passed through `in.place` so it carries the reader's position.
Read<std::size_t> tag_from_text(const TaggedSpec& spec, TextIn& in) {
    auto c = in.peek();
    if (c && *c == '"') {
        auto s = in.read_str();
        if (!s) return std::unexpected(s.error());
        auto w = tag_word(spec, *s);
        if (!w) return std::unexpected(in.place(w.error()));
        return w;
    }
    return std::unexpected(in.invalid_type_here("variant identifier"));
}

// A parsed value may name its variant by word or by an unsigned index below the word count: for
// the scope, 3 selects `probe`, and 4 fails with "variant index 0 <= i < 4". Any other kind of
// value is an invalid type.
Read<std::size_t> tag_from_value(const TaggedSpec& spec, const json::Value& v) {
    if (v.is_string()) return tag_word(spec, v.as_string());
    if (v.kind() == json::Kind::unsigned_integer) {
        if (v.as_unsigned() < spec.words.size()) return static_cast<std::size_t>(v.as_unsigned());
        return fail(invalid_value(describe(v), fmt::format("variant index 0 <= i < {}", spec.words.size())));
    }
    return fail(invalid_type(describe(v), "variant identifier"));
}

// The `kind` key may stand anywhere among the members. Every other member is kept in order as a
// parsed value, repeats included, so that duplicates of the variant's field are judged later. An
// empty optional key ends the object.
Read<TaggedParts> tagged_object_text(const TaggedSpec& spec, TextIn& in) {
    TaggedParts parts;
    bool have_tag = false;
    bool first = true;
    while (true) {
        auto key = in.next_key(first);
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        if (**key == "kind") {
            // A second `kind` fails at once; a missing one fails only after the whole object is
            // read.
            if (have_tag) return fail(duplicate_field("kind"));
            if (auto st = in.object_colon(); !st) return std::unexpected(st.error());
            auto w = tag_from_text(spec, in);
            if (!w) return std::unexpected(w.error());
            parts.variant = *w;
            have_tag = true;
            continue;
        }
        std::string k(**key);
        if (auto st = in.object_colon(); !st) return std::unexpected(st.error());
        auto v = in.read_value();
        if (!v) return std::unexpected(v.error());
        parts.pairs.emplace_back(std::move(k), std::move(*v));
    }
    if (!have_tag) return fail(missing_field("kind"));
    return parts;
}

// In array form the first element is the tag and every later element is retained as an item, so
// `[]` fails as a missing `kind`.
Read<TaggedParts> tagged_array_text(const TaggedSpec& spec, TextIn& in) {
    TaggedParts parts;
    parts.array_form = true;
    bool first = true;
    auto more = in.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return fail(missing_field("kind"));
    auto w = tag_from_text(spec, in);
    if (!w) return std::unexpected(w.error());
    parts.variant = *w;
    while (true) {
        auto next = in.next_element(first);
        if (!next) return std::unexpected(next.error());
        if (!*next) break;
        auto v = in.read_value();
        if (!v) return std::unexpected(v.error());
        parts.items.push_back(std::move(*v));
    }
    return parts;
}

/// Reads the tag and retains the rest; tag faults are placed at this value's own close-up.
Read<TaggedParts> tagged_text(const TaggedSpec& spec, TextIn& in) {
    auto c = in.peek();
    const std::string expected = fmt::format("internally tagged enum {}", spec.type);
    // Anything but an object or an array is reported as an invalid type naming the spec, e.g.
    // "internally tagged enum ActivationScope".
    if (!c || (*c != '{' && *c != '[')) return std::unexpected(in.invalid_type_here(expected));
    const bool object = *c == '{';
    return container<TaggedParts>(in, object, [&](TextIn& body) {
        return object ? tagged_object_text(spec, body) : tagged_array_text(spec, body);
    });
}

// Same split as the streaming readers, for a parsed value: object members other than `kind` are
// copied in order, and an array's first element is the tag with the rest copied as items.
Read<TaggedParts> tagged_value(const TaggedSpec& spec, const json::Value& v) {
    TaggedParts parts;
    if (v.is_object()) {
        bool have_tag = false;
        for (const auto& member : v.as_object()) {
            if (member.key == "kind") {
                if (have_tag) return fail(duplicate_field("kind"));
                auto w = tag_from_value(spec, member.value);
                if (!w) return std::unexpected(w.error());
                parts.variant = *w;
                have_tag = true;
            } else {
                parts.pairs.push_back(member);
            }
        }
        if (!have_tag) return fail(missing_field("kind"));
        return parts;
    }
    if (v.is_array()) {
        parts.array_form = true;
        if (v.as_array().empty()) return fail(missing_field("kind"));
        auto w = tag_from_value(spec, v.as_array().front());
        if (!w) return std::unexpected(w.error());
        parts.variant = *w;
        parts.items.assign(v.as_array().begin() + 1, v.as_array().end());
        return parts;
    }
    return fail(invalid_type(describe(v), fmt::format("internally tagged enum {}", spec.type)));
}

/// The variant's one field from the retained body, or the body's emptiness for a variant without one.
/// Returns null for a fieldless variant.
Read<const json::Value*> variant_field(const TaggedSpec& spec, const TaggedParts& parts) {
    const std::string_view key = spec.field_keys[parts.variant];
    if (key.empty()) {
        if (parts.array_form && !parts.items.empty())
            return fail(invalid_length(parts.items.size(), "0 elements in sequence"));
        return nullptr;
    }
    if (parts.array_form) {
        if (parts.items.empty()) {
            return fail(invalid_length(0, fmt::format("struct variant {}::{} with 1 element", spec.type,
                                                      spec.variant_names[parts.variant])));
        }
        return &parts.items.front();
    }
    const json::Value* found = nullptr;
    for (const auto& member : parts.pairs) {
        if (member.key != key) continue;
        if (found) return fail(duplicate_field(key));
        found = &member.value;
    }
    if (!found) return fail(missing_field(key));
    return found;
}

/// Array bodies are checked for surplus elements only after their field was read.
Status body_length(const TaggedParts& parts) {
    if (parts.array_form && parts.items.size() > 1)
        return fail(invalid_length(parts.items.size(), "1 element in sequence"));
    return {};
}

// The object body is read pair by pair: a faulty first occurrence of the field wins over a repeat.
template <class K>
Read<typename K::type> field_in_body(const TaggedSpec& spec, const TaggedParts& parts) {
    if (!parts.array_form) {
        const std::string_view key = spec.field_keys[parts.variant];
        std::optional<typename K::type> out;
        for (const auto& member : parts.pairs) {
            if (member.key != key) continue;
            if (out) return fail(duplicate_field(key));
            auto v = K::value(member.value);
            if (!v) return std::unexpected(v.error());
            out = std::move(*v);
        }
        if (!out) return fail(missing_field(key));
        return std::move(*out);
    }
    auto field = variant_field(spec, parts);
    if (!field) return std::unexpected(field.error());
    auto v = K::value(**field);
    if (!v) return std::unexpected(v.error());
    if (auto st = body_length(parts); !st) return std::unexpected(st.error());
    return v;
}

// Case numbers are positions in `kScopeWords`. `default` serves index 3 (`probe`), since the tag
// readers never yield an index at or above the word count. For `global`, `variant_field` is called
// only for its emptiness check.
Read<ActivationScope> scope_from(const TaggedParts& parts) {
    switch (parts.variant) {
        case 0: {
            auto st = variant_field(kScope, parts);
            if (!st) return std::unexpected(st.error());
            return ActivationScope{ActivationScope::Global{}};
        }
        case 1: {
            auto id = field_in_body<IdKind<core::BucketId>>(kScope, parts);
            if (!id) return std::unexpected(id.error());
            return ActivationScope{ActivationScope::Bucket{*id}};
        }
        case 2: {
            auto id = field_in_body<IdKind<core::JobId>>(kScope, parts);
            if (!id) return std::unexpected(id.error());
            return ActivationScope{ActivationScope::Job{*id}};
        }
        default: {
            auto id = field_in_body<IdKind<core::ProbeId>>(kScope, parts);
            if (!id) return std::unexpected(id.error());
            return ActivationScope{ActivationScope::Probe{*id}};
        }
    }
}

// Index 0 is `local`, 1 `wsl_distro`, and `default` is `ssh_host`; the two text variants read
// their field as a string.
Read<EnvironmentSpec> environment_from(const TaggedParts& parts) {
    switch (parts.variant) {
        case 0: {
            auto st = variant_field(kEnvironment, parts);
            if (!st) return std::unexpected(st.error());
            return EnvironmentSpec{EnvironmentSpec::Local{}};
        }
        case 1: {
            auto text = field_in_body<Text>(kEnvironment, parts);
            if (!text) return std::unexpected(text.error());
            return EnvironmentSpec{EnvironmentSpec::WslDistro{std::move(*text)}};
        }
        default: {
            auto text = field_in_body<Text>(kEnvironment, parts);
            if (!text) return std::unexpected(text.error());
            return EnvironmentSpec{EnvironmentSpec::SshHost{std::move(*text)}};
        }
    }
}

// Index 0 is `all`; the others read a list of ids under the key `jobs`, `buckets` or `probes`,
// with `default` serving `probes`.
Read<SubscriptionSourceSel> sources_from(const TaggedParts& parts) {
    switch (parts.variant) {
        case 0: {
            auto st = variant_field(kSources, parts);
            if (!st) return std::unexpected(st.error());
            return SubscriptionSourceSel{SubscriptionSourceSel::All{}};
        }
        case 1: {
            auto ids = field_in_body<List<IdKind<core::JobId>>>(kSources, parts);
            if (!ids) return std::unexpected(ids.error());
            return SubscriptionSourceSel{SubscriptionSourceSel::Jobs{std::move(*ids)}};
        }
        case 2: {
            auto ids = field_in_body<List<IdKind<core::BucketId>>>(kSources, parts);
            if (!ids) return std::unexpected(ids.error());
            return SubscriptionSourceSel{SubscriptionSourceSel::Buckets{std::move(*ids)}};
        }
        default: {
            auto ids = field_in_body<List<IdKind<core::ProbeId>>>(kSources, parts);
            if (!ids) return std::unexpected(ids.error());
            return SubscriptionSourceSel{SubscriptionSourceSel::Probes{std::move(*ids)}};
        }
    }
}

// Passes a split failure on untouched; only a successful split reaches the builder.
template <class Parts, class Build>
auto finish(Parts parts, Build build) -> decltype(build(*parts)) {
    if (!parts) return std::unexpected(parts.error());
    return build(*parts);
}

// Opens the object and writes `kind` first; the caller adds the variant's field, if any, and
// closes the object.
void write_tag(json::Writer& out, std::string_view word) {
    out.begin_object();
    out.key("kind");
    out.string(word);
}

template <class Id>
void write_ids(json::Writer& out, std::string_view key, const std::vector<Id>& ids) {
    out.key(key);
    List<IdKind<Id>>::write(out, ids);
}

}  // namespace

// ------------------------------------------------------------------ paths

Read<PathKind::type> PathKind::text(TextIn& in) {
    auto s = TextKind<kPathStringName>::text(in);
    if (!s) return std::unexpected(s.error());
    return type(std::move(*s));
}

Read<PathKind::type> PathKind::value(const json::Value& v) {
    auto s = TextKind<kPathStringName>::value(v);
    if (!s) return std::unexpected(s.error());
    return type(std::move(*s));
}

// A path that is not valid UTF-8 cannot be written as a JSON string. The failure is recorded on
// the writer, and an empty string still fills the slot so the writer's nesting stays balanced.
void PathKind::write(json::Writer& out, const type& path) {
    const std::string& text = path.native();
    if (!is_valid_utf8(text)) {
        out.fail("path contains invalid UTF-8 characters");
        out.string("");
        return;
    }
    out.string(text);
}

// ------------------------------------------------------------------ enumeration words

Read<std::size_t> WordReader::lookup(std::string_view word) const {
    // An exact match returns that word's position.
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == word) return i;
    }
    // In lenient mode any unknown word maps to the last word, which relies on the list holding at
    // least one word.
    if (lenient) return words.size() - 1;
    return fail(unknown_variant(word, words));
}

// Accepts either a bare string, `"word"`, or an object holding one word with a null value,
// `{"word": null}`. After the null the next character must be `}`, so `{"a":null,"b":null}` fails
// with "expected value" at the comma.
Read<std::size_t> WordReader::text(TextIn& in) const {
    auto c = in.peek();
    if (!c) return std::unexpected(in.error_at_next("EOF while parsing a value"));
    if (*c == '"') {
        auto s = in.read_str();
        if (!s) return std::unexpected(s.error());
        auto i = lookup(*s);
        if (!i) return std::unexpected(in.place(i.error()));
        return i;
    }
    if (*c != '{') return std::unexpected(in.error_at_next("expected value"));
    if (auto st = in.enter(); !st) return std::unexpected(st.error());
    auto k = in.peek();
    if (!k || *k != '"') return std::unexpected(in.invalid_type_here("variant identifier"));
    auto s = in.read_str();
    if (!s) return std::unexpected(s.error());
    auto index = lookup(*s);
    if (!index) return std::unexpected(in.place(index.error()));
    if (auto st = in.object_colon(); !st) return std::unexpected(st.error());
    auto n = in.peek();
    // Only the `null` literal counts as the unit here; `{}` or any other value fails as "unit".
    if (n && *n == 'n') {
        if (auto st = in.read_null(); !st) return std::unexpected(st.error());
    } else {
        return std::unexpected(in.invalid_type_here("unit"));
    }
    auto close = in.peek();
    if (!close) return std::unexpected(in.error_here("EOF while parsing an object"));
    if (*close != '}') return std::unexpected(in.error_here("expected value"));
    in.eat();
    in.leave();
    return index;
}

// Laxer than the streaming form: the unit may be null or an empty object, but the map must have
// exactly one key, so `{}` or two keys fail with "map with a single key". A lookup error is
// returned without a position.
Read<std::size_t> WordReader::value(const json::Value& v) const {
    if (v.is_string()) return lookup(v.as_string());
    if (!v.is_object()) return fail(invalid_type(describe(v), "string or map"));
    if (v.as_object().size() != 1) return fail(invalid_value("map", "map with a single key"));
    auto index = lookup(v.as_object().front().key);
    if (!index) return index;
    const json::Value& unit = v.as_object().front().value;
    if (unit.is_null() || (unit.is_object() && unit.as_object().empty())) return index;
    return fail(invalid_type(describe(unit), "unit"));
}

// ------------------------------------------------------------------ tagged values

Read<ActivationScope> ScopeKind::text(TextIn& in) {
    return finish(tagged_text(kScope, in), scope_from);
}
Read<ActivationScope> ScopeKind::value(const json::Value& v) {
    return finish(tagged_value(kScope, v), scope_from);
}
void ScopeKind::write(json::Writer& out, const type& v) {
    // The tag word comes from the variant's own index, so `kScopeWords` must follow
    // `ActivationScope`'s alternative order; `Global` writes only the tag.
    write_tag(out, kScopeWords[v.value.index()]);
    if (const auto* b = std::get_if<ActivationScope::Bucket>(&v.value)) {
        out.key("bucket_id");
        out.string(b->bucket_id.to_string());
    } else if (const auto* j = std::get_if<ActivationScope::Job>(&v.value)) {
        out.key("job_id");
        out.string(j->job_id.to_string());
    } else if (const auto* p = std::get_if<ActivationScope::Probe>(&v.value)) {
        out.key("probe_id");
        out.string(p->probe_id.to_string());
    }
    out.end_object();
}

Read<EnvironmentSpec> EnvironmentKind::text(TextIn& in) {
    return finish(tagged_text(kEnvironment, in), environment_from);
}
Read<EnvironmentSpec> EnvironmentKind::value(const json::Value& v) {
    return finish(tagged_value(kEnvironment, v), environment_from);
}
void EnvironmentKind::write(json::Writer& out, const type& v) {
    // `Local` writes only the tag; the other two write their text under the key that `kEnvKeys`
    // lists.
    write_tag(out, kEnvWords[v.value.index()]);
    if (const auto* w = std::get_if<EnvironmentSpec::WslDistro>(&v.value)) {
        out.key("distro");
        out.string(w->distro);
    } else if (const auto* s = std::get_if<EnvironmentSpec::SshHost>(&v.value)) {
        out.key("host");
        out.string(s->host);
    }
    out.end_object();
}

Read<SubscriptionSourceSel> SourcesKind::text(TextIn& in) {
    return finish(tagged_text(kSources, in), sources_from);
}
Read<SubscriptionSourceSel> SourcesKind::value(const json::Value& v) {
    return finish(tagged_value(kSources, v), sources_from);
}
void SourcesKind::write(json::Writer& out, const type& v) {
    // `All` writes only the tag; each list variant writes its ids under the key its reader
    // expects.
    write_tag(out, kSourceWords[v.value.index()]);
    if (const auto* j = std::get_if<SubscriptionSourceSel::Jobs>(&v.value)) {
        write_ids(out, "jobs", j->jobs);
    } else if (const auto* b = std::get_if<SubscriptionSourceSel::Buckets>(&v.value)) {
        write_ids(out, "buckets", b->buckets);
    } else if (const auto* p = std::get_if<SubscriptionSourceSel::Probes>(&v.value)) {
        write_ids(out, "probes", p->probes);
    }
    out.end_object();
}

// ------------------------------------------------------------------ environment pairs

namespace {

constexpr std::string_view kTuple2 = "a tuple of size 2";

// Reads exactly two strings. If the array ends early, the count read so far is reported, e.g.
// `["PATH"]` fails with invalid length 1.
Read<std::pair<std::string, std::string>> pair_members(TextIn& in) {
    bool first = true;
    std::pair<std::string, std::string> pair;
    for (int k = 0; k < 2; ++k) {
        auto more = in.next_element(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) return fail(invalid_length(static_cast<std::size_t>(k), kTuple2));
        auto s = Text::text(in);
        if (!s) return std::unexpected(s.error());
        (k == 0 ? pair.first : pair.second) = std::move(*s);
    }
    return pair;
}

Read<std::pair<std::string, std::string>> pair_text(TextIn& in) {
    auto c = in.peek();
    // Only an array opens a pair; any other start is an invalid type, "a tuple of size 2".
    if (!c || *c != '[') return std::unexpected(in.invalid_type_here(kTuple2));
    return container<std::pair<std::string, std::string>>(in, false, pair_members);
}

struct PairKind {
    using type = std::pair<std::string, std::string>;
    static Read<type> text(TextIn& in) { return pair_text(in); }
    // Checks run in reading order, so each failure is the first one a reader would meet: an empty
    // array gives length 0, a bad name its type error, one element length 1, a bad value its type
    // error, and only then a surplus, e.g. `["A","B","C"]` fails with length 3.
    static Read<type> value(const json::Value& v) {
        if (!v.is_array()) return fail(invalid_type(describe(v), kTuple2));
        if (v.as_array().empty()) return fail(invalid_length(0, kTuple2));
        auto name = Text::value(v.as_array()[0]);
        if (!name) return std::unexpected(name.error());
        if (v.as_array().size() < 2) return fail(invalid_length(1, kTuple2));
        auto val = Text::value(v.as_array()[1]);
        if (!val) return std::unexpected(val.error());
        if (v.as_array().size() > 2)
            return fail(invalid_length(v.as_array().size(), json::message::count_in_sequence(2)));
        return type{std::move(*name), std::move(*val)};
    }
    // Written as a two-element array, the same shape both readers accept.
    static void write(json::Writer& out, const type& pair) {
        out.begin_array();
        out.string(pair.first);
        out.string(pair.second);
        out.end_array();
    }
};

}  // namespace

// A list of name/value pairs, each read and written by `PairKind`.
Read<EnvPairs> EnvPairsKind::text(TextIn& in) {
    return List<PairKind>::text(in);
}
Read<EnvPairs> EnvPairsKind::value(const json::Value& v) {
    return List<PairKind>::value(v);
}
void EnvPairsKind::write(json::Writer& out, const type& v) {
    List<PairKind>::write(out, v);
}

// ------------------------------------------------------------------ rule example expectation

Read<core::RuleExampleExpect> ExpectKind::text(TextIn& in) {
    // The expectation is untagged, so the whole value is read first and handed to `value`, which
    // needs to see every member before choosing a shape.
    auto v = in.read_value();
    if (!v) return std::unexpected(v.error());
    return value(*v);
}

// Exactly one `match` key holding a bool gives `NoMatch`: `{"match": false}` becomes
// `NoMatch{false}`. Anything else that is an object is read as `Match`. Its second pass ignores
// `match` and any unknown key, so `{"match":"x"}` and `{}` both yield a `Match` with an absent
// kind and no captures.
Read<core::RuleExampleExpect> ExpectKind::value(const json::Value& v) {
    const auto no_fit = [] {
        return fail("data did not match any variant of untagged enum RuleExampleExpect");
    };
    if (!v.is_object()) return no_fit();

    const json::Value* match = nullptr;
    int match_count = 0;
    for (const auto& [key, item] : v.as_object()) {
        if (key == "match") {
            match = &item;
            ++match_count;
        }
    }
    if (match_count == 1 && match->is_bool()) {
        return core::RuleExampleExpect{core::RuleExampleExpect::NoMatch{match->as_bool()}};
    }

    core::RuleExampleExpect::Match shape;
    bool seen_kind = false;
    bool seen_captures = false;
    for (const auto& [key, item] : v.as_object()) {
        if (key == "kind") {
            if (seen_kind) return no_fit();
            seen_kind = true;
            // A null `kind` leaves the kind absent, the same as omitting the key; a repeated
            // `kind` or a kind of any other type fits neither shape.
            if (item.is_string()) {
                shape.kind = item.as_string();
            } else if (!item.is_null()) {
                return no_fit();
            }
        } else if (key == "captures") {
            // `captures` must be an object of strings appearing once; a non-string capture value
            // rejects the whole expectation.
            if (seen_captures || !item.is_object()) return no_fit();
            seen_captures = true;
            // One pass: a request may name tens of thousands of captures.
            std::vector<core::CaptureMap::Entry> entries;
            entries.reserve(item.as_object().size());
            for (const auto& [name, text] : item.as_object()) {
                if (!text.is_string()) return no_fit();
                entries.emplace_back(name, text.as_string());
            }
            shape.captures = core::CaptureMap::from_entries(std::move(entries));
        }
    }
    return core::RuleExampleExpect{std::move(shape)};
}

// A `Match` always writes `kind` (null when absent) and `captures`, with no `match` key; a
// `NoMatch` writes only `match`. Reading either output back through `value` selects the same
// shape.
void ExpectKind::write(json::Writer& out, const type& v) {
    out.begin_object();
    if (const auto* m = std::get_if<core::RuleExampleExpect::Match>(&v.shape)) {
        out.key("kind");
        if (m->kind) {
            out.string(*m->kind);
        } else {
            out.null();
        }
        out.key("captures");
        out.begin_object();
        for (const auto& [name, text] : m->captures) {
            out.key(name);
            out.string(text);
        }
        out.end_object();
    } else {
        out.key("match");
        out.boolean(std::get<core::RuleExampleExpect::NoMatch>(v.shape).match);
    }
    out.end_object();
}

}  // namespace cw::ipc::wire
