/*
 * Field tables of the core rule records: the generic record writer and reader walk these tuples,
 * writing keys in tuple order. On reading, keys the tables do not name are skipped. Fields made
 * with `required` must be present. Fields made with `omitted` leave out their key when none, and
 * they read as none when the key is absent or null.
 */
#pragma once

// Wire form of a stored rule definition, as registry_get returns it.

#include "ipc/wire_values.h"

namespace cw::ipc {

// Both line counts are required, so an object lacking either fails with a missing-field error.
template <>
struct WireFields<core::ContextHint> {
    static auto fields() {
        using R = core::ContextHint;
        return std::tuple{required("before_lines", &R::before_lines),
                          required("after_lines", &R::after_lines)};
    }
};

/// Untagged: `NoMatch` is {"match":bool}; `Match` is {"kind":text or null,"captures":{…}}. On reading,
/// an object whose "match" member is a boolean is `NoMatch`, any other object `Match`.
template <>
struct Wire<core::RuleExampleExpect> {
    static void write(WireWriter& out, const core::RuleExampleExpect& expect);
    static WireRead<core::RuleExampleExpect> read(const json::Value& value);
};

template <>
struct WireFields<core::RuleExample> {
    static auto fields() {
        using R = core::RuleExample;
        // "stream" is left out when none; "expect" is read and written by the untagged
        // `RuleExampleExpect` codec.
        return std::tuple{omitted("stream", &R::stream), required("input", &R::input),
                          required("expect", &R::expect)};
    }
};

template <>
struct WireFields<core::RuleDefinition> {
    static auto fields() {
        using R = core::RuleDefinition;
        // The written key order is the tuple order, so reordering these entries changes the output
        // bytes. An absent required key, such as "tags", fails the whole definition, while the
        // five `omitted` ones may be missing.
        return std::tuple{required("id", &R::id),
                          required("version", &R::version),
                          required("kind", &R::kind),
                          required("status", &R::status),
                          required("severity", &R::severity),
                          required("event_kind", &R::event_kind),
                          omitted("stream", &R::stream),
                          omitted("description", &R::description),
                          omitted("pattern", &R::pattern),
                          omitted("keywords", &R::keywords),
                          required("captures", &R::captures),
                          required("summary_template", &R::summary_template),
                          required("tags", &R::tags),
                          omitted("rate_limit_per_min", &R::rate_limit_per_min),
                          required("redact", &R::redact),
                          required("context_hint", &R::context_hint),
                          required("examples", &R::examples)};
    }
};

}  // namespace cw::ipc
