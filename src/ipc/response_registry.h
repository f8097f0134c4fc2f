/*
 * Defines the reply records of the rule registry methods and, next to each, a json_record overload
 * that names the record and gives the JSON key of every member. Each overload takes a
 * std::type_identity tag and is constrained with std::same_as, so exactly one overload is viable
 * for each record type. The records nest: the search, test, import-pack and list-active replies
 * hold vectors of the smaller hit, match, failure and entry records, and each of those has its own
 * json_record. Every record uses a defaulted operator==, which compares all members in declaration
 * order.
 */
#pragma once

// Reply records of the rule registry methods.

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <type_traits>

#include "core/event_json.h"
#include "core/job.h"
#include "core/rule_json.h"
#include "ipc/codecs.h"
#include "json/record.h"

namespace cw::ipc {

/// One hit of `registry_search`.
struct RegistrySearchHit {
    // Member names and key strings are listed side by side in json_record; renaming a member does
    // not change the wire key, but editing the string does.
    std::string rule_id;
    std::uint32_t version = 0;
    std::string event_kind;
    std::string summary_template;
    std::vector<std::string> tags;
    core::Severity severity = core::Severity::Info;
    core::RuleStatus status = core::RuleStatus::Draft;

    // Compares every member, including the tag vector element by element, so two hits that differ
    // only in tag order are unequal.
    friend bool operator==(const RegistrySearchHit&, const RegistrySearchHit&) = default;
};

// Requiring std::same_as rather than a plain parameter keeps this overload from being picked for
// derived or convertible types; only RegistrySearchHit itself matches.
template <std::same_as<RegistrySearchHit> R>
constexpr auto json_record(std::type_identity<R>) {
    // The first argument is the record's name and the rest pair each member pointer with its key;
    // a member left out of this list is neither written nor read.
    return json::record<R>("RegistrySearchHit", json::field<&R::rule_id>("rule_id"),
                           json::field<&R::version>("version"), json::field<&R::event_kind>("event_kind"),
                           json::field<&R::summary_template>("summary_template"),
                           json::field<&R::tags>("tags"), json::field<&R::severity>("severity"),
                           json::field<&R::status>("status"));
}

/// `registry_search`.
struct RegistrySearchResponse {
    std::vector<RegistrySearchHit> hits;

    friend bool operator==(const RegistrySearchResponse&, const RegistrySearchResponse&) = default;
};

template <std::same_as<RegistrySearchResponse> R>
constexpr auto json_record(std::type_identity<R>) {
    // The hits keep the order of the vector; nothing here sorts them.
    return json::record<R>("RegistrySearchResponse", json::field<&R::hits>("hits"));
}

/// `registry_get`: one stored rule version.
struct RegistryGetResponse {
    // The whole definition is nested under one "definition" key, encoded by the json_record for
    // RuleDefinition that rule_json.h supplies.
    core::RuleDefinition definition;

    friend bool operator==(const RegistryGetResponse&, const RegistryGetResponse&) = default;
};

template <std::same_as<RegistryGetResponse> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("RegistryGetResponse", json::field<&R::definition>("definition"));
}

/// `registry_upsert`: the version the store assigned.
struct RegistryUpsertResponse {
    std::string rule_id;
    std::uint32_t version = 0;

    friend bool operator==(const RegistryUpsertResponse&, const RegistryUpsertResponse&) = default;
};

template <std::same_as<RegistryUpsertResponse> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("RegistryUpsertResponse", json::field<&R::rule_id>("rule_id"),
                           json::field<&R::version>("version"));
}

/// One match of `registry_test`; its captures are written in ascending byte order of their keys.
struct RegistryTestMatch {
    // Held as 64 bits, so a sample position is never narrowed when the match is built.
    std::uint64_t sample_index = 0;
    core::Severity severity = core::Severity::Info;
    std::string kind;
    std::string summary;
    // Being a std::map, the captures hold at most one value per key, and the JSON object is
    // written in the map's own key order.
    std::map<std::string, std::string> captures;

    friend bool operator==(const RegistryTestMatch&, const RegistryTestMatch&) = default;
};

template <std::same_as<RegistryTestMatch> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("RegistryTestMatch", json::field<&R::sample_index>("sample_index"),
                           json::field<&R::severity>("severity"), json::field<&R::kind>("kind"),
                           json::field<&R::summary>("summary"), json::field<&R::captures>("captures"));
}

/// `registry_test`.
struct RegistryTestResponse {
    std::vector<RegistryTestMatch> matches;
    // A plain count that defaults to 0; it is written even when 0, since this field has no omit
    // flag.
    std::uint32_t truncated_bytes = 0;

    friend bool operator==(const RegistryTestResponse&, const RegistryTestResponse&) = default;
};

template <std::same_as<RegistryTestResponse> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("RegistryTestResponse", json::field<&R::matches>("matches"),
                           json::field<&R::truncated_bytes>("truncated_bytes"));
}

/// `registry_activate`.
struct RegistryActivateResponse {
    std::string rule_id;
    std::uint32_t version = 0;
    bool was_already_active = false;
    // No initializer, so a default-constructed reply carries ActivationScope's own default value.
    core::ActivationScope scope;
    std::uint32_t jobs_rebound = 0;

    friend bool operator==(const RegistryActivateResponse&, const RegistryActivateResponse&) = default;
};

template <std::same_as<RegistryActivateResponse> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("RegistryActivateResponse", json::field<&R::rule_id>("rule_id"),
                           json::field<&R::version>("version"),
                           json::field<&R::was_already_active>("was_already_active"),
                           json::field<&R::scope>("scope"), json::field<&R::jobs_rebound>("jobs_rebound"));
}

/// `registry_deactivate`.
struct RegistryDeactivateResponse {
    std::string rule_id;
    std::uint32_t version = 0;
    // Written under its own key, so the reply tells a deactivation apart from a request that
    // changed nothing.
    bool was_deactivated = false;
    core::ActivationScope scope;
    std::uint32_t jobs_rebound = 0;

    friend bool operator==(const RegistryDeactivateResponse&, const RegistryDeactivateResponse&) = default;
};

template <std::same_as<RegistryDeactivateResponse> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("RegistryDeactivateResponse", json::field<&R::rule_id>("rule_id"),
                           json::field<&R::version>("version"),
                           json::field<&R::was_deactivated>("was_deactivated"),
                           json::field<&R::scope>("scope"), json::field<&R::jobs_rebound>("jobs_rebound"));
}

/// A rule of a pack that could not be imported or activated.
struct RegistryImportFailure {
    std::string rule_id;
    // The reason is free text paired with the rule id it belongs to.
    std::string reason;

    friend bool operator==(const RegistryImportFailure&, const RegistryImportFailure&) = default;
};

template <std::same_as<RegistryImportFailure> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("RegistryImportFailure", json::field<&R::rule_id>("rule_id"),
                           json::field<&R::reason>("reason"));
}

/// `registry_import_pack`; "failed" is left out when empty.
struct RegistryImportPackResponse {
    std::string pack;
    std::vector<std::string> imported;
    std::vector<std::string> skipped;
    std::vector<std::string> activated;
    // Unlike the other three id lists, this one carries a reason per rule.
    std::vector<RegistryImportFailure> failed;

    friend bool operator==(const RegistryImportPackResponse&, const RegistryImportPackResponse&) = default;
};

template <std::same_as<RegistryImportPackResponse> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("RegistryImportPackResponse", json::field<&R::pack>("pack"),
                           json::field<&R::imported>("imported"), json::field<&R::skipped>("skipped"),
                           json::field<&R::activated>("activated"),
                           json::field<&R::failed>("failed", json::defaulted, json::omit_when_default));
}

/// One open activation of `registry_list_active`.
struct RegistryActiveEntry {
    std::string rule_id;
    std::uint32_t version = 0;
    core::Severity severity = core::Severity::Info;
    std::string event_kind;
    // Tags are written as a JSON array in vector order.
    std::vector<std::string> tags;
    core::ActivationScope scope;

    friend bool operator==(const RegistryActiveEntry&, const RegistryActiveEntry&) = default;
};

template <std::same_as<RegistryActiveEntry> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("RegistryActiveEntry", json::field<&R::rule_id>("rule_id"),
                           json::field<&R::version>("version"), json::field<&R::severity>("severity"),
                           json::field<&R::event_kind>("event_kind"), json::field<&R::tags>("tags"),
                           json::field<&R::scope>("scope"));
}

/// `registry_list_active`.
struct RegistryListActiveResponse {
    std::vector<RegistryActiveEntry> entries;
    // Written alongside the entries so a client can tell a partial list from a complete one.
    bool truncated = false;

    friend bool operator==(const RegistryListActiveResponse&, const RegistryListActiveResponse&) = default;
};

template <std::same_as<RegistryListActiveResponse> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("RegistryListActiveResponse", json::field<&R::entries>("entries"),
                           json::field<&R::truncated>("truncated"));
}

}  // namespace cw::ipc
