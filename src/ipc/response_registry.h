#pragma once

// Reply records of the rule registry methods.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ipc/wire_rule.h"
#include "ipc/wire_values.h"

namespace cw::ipc {

/// One hit of `registry_search`.
struct RegistrySearchHit {
    std::string rule_id;
    std::uint32_t version = 0;
    std::string event_kind;
    std::string summary_template;
    std::vector<std::string> tags;
    core::Severity severity = core::Severity::Info;
    core::RuleStatus status = core::RuleStatus::Draft;

    static auto wire_fields() {
        using R = RegistrySearchHit;
        return std::tuple{required("rule_id", &R::rule_id),
                          required("version", &R::version),
                          required("event_kind", &R::event_kind),
                          required("summary_template", &R::summary_template),
                          required("tags", &R::tags),
                          required("severity", &R::severity),
                          required("status", &R::status)};
    }
    friend bool operator==(const RegistrySearchHit&, const RegistrySearchHit&) = default;
};

/// `registry_search`.
struct RegistrySearchResponse {
    std::vector<RegistrySearchHit> hits;

    static auto wire_fields() {
        using R = RegistrySearchResponse;
        return std::tuple{required("hits", &R::hits)};
    }
    friend bool operator==(const RegistrySearchResponse&, const RegistrySearchResponse&) = default;
};

/// `registry_get`: one stored rule version.
struct RegistryGetResponse {
    core::RuleDefinition definition;

    static auto wire_fields() {
        using R = RegistryGetResponse;
        return std::tuple{required("definition", &R::definition)};
    }
    friend bool operator==(const RegistryGetResponse&, const RegistryGetResponse&) = default;
};

/// `registry_upsert`: the version the store assigned.
struct RegistryUpsertResponse {
    std::string rule_id;
    std::uint32_t version = 0;

    static auto wire_fields() {
        using R = RegistryUpsertResponse;
        return std::tuple{required("rule_id", &R::rule_id), required("version", &R::version)};
    }
    friend bool operator==(const RegistryUpsertResponse&, const RegistryUpsertResponse&) = default;
};

/// One match of `registry_test`; its captures are written in ascending byte order of their keys.
struct RegistryTestMatch {
    std::uint64_t sample_index = 0;
    core::Severity severity = core::Severity::Info;
    std::string kind;
    std::string summary;
    std::map<std::string, std::string> captures;

    static auto wire_fields() {
        using R = RegistryTestMatch;
        return std::tuple{required("sample_index", &R::sample_index), required("severity", &R::severity),
                          required("kind", &R::kind), required("summary", &R::summary),
                          required("captures", &R::captures)};
    }
    friend bool operator==(const RegistryTestMatch&, const RegistryTestMatch&) = default;
};

/// `registry_test`.
struct RegistryTestResponse {
    std::vector<RegistryTestMatch> matches;
    std::uint32_t truncated_bytes = 0;

    static auto wire_fields() {
        using R = RegistryTestResponse;
        return std::tuple{required("matches", &R::matches), required("truncated_bytes", &R::truncated_bytes)};
    }
    friend bool operator==(const RegistryTestResponse&, const RegistryTestResponse&) = default;
};

/// `registry_activate`.
struct RegistryActivateResponse {
    std::string rule_id;
    std::uint32_t version = 0;
    bool was_already_active = false;
    core::ActivationScope scope;
    std::uint32_t jobs_rebound = 0;

    static auto wire_fields() {
        using R = RegistryActivateResponse;
        return std::tuple{required("rule_id", &R::rule_id), required("version", &R::version),
                          required("was_already_active", &R::was_already_active),
                          required("scope", &R::scope), required("jobs_rebound", &R::jobs_rebound)};
    }
    friend bool operator==(const RegistryActivateResponse&, const RegistryActivateResponse&) = default;
};

/// `registry_deactivate`.
struct RegistryDeactivateResponse {
    std::string rule_id;
    std::uint32_t version = 0;
    bool was_deactivated = false;
    core::ActivationScope scope;
    std::uint32_t jobs_rebound = 0;

    static auto wire_fields() {
        using R = RegistryDeactivateResponse;
        return std::tuple{required("rule_id", &R::rule_id), required("version", &R::version),
                          required("was_deactivated", &R::was_deactivated), required("scope", &R::scope),
                          required("jobs_rebound", &R::jobs_rebound)};
    }
    friend bool operator==(const RegistryDeactivateResponse&, const RegistryDeactivateResponse&) = default;
};

/// A rule of a pack that could not be imported or activated.
struct RegistryImportFailure {
    std::string rule_id;
    std::string reason;

    static auto wire_fields() {
        using R = RegistryImportFailure;
        return std::tuple{required("rule_id", &R::rule_id), required("reason", &R::reason)};
    }
    friend bool operator==(const RegistryImportFailure&, const RegistryImportFailure&) = default;
};

/// `registry_import_pack`; "failed" is left out when empty.
struct RegistryImportPackResponse {
    std::string pack;
    std::vector<std::string> imported;
    std::vector<std::string> skipped;
    std::vector<std::string> activated;
    std::vector<RegistryImportFailure> failed;

    static auto wire_fields() {
        using R = RegistryImportPackResponse;
        return std::tuple{required("pack", &R::pack), required("imported", &R::imported),
                          required("skipped", &R::skipped), required("activated", &R::activated),
                          defaulted("failed", &R::failed, std::vector<RegistryImportFailure>{})};
    }
    friend bool operator==(const RegistryImportPackResponse&, const RegistryImportPackResponse&) = default;
};

/// One open activation of `registry_list_active`.
struct RegistryActiveEntry {
    std::string rule_id;
    std::uint32_t version = 0;
    core::Severity severity = core::Severity::Info;
    std::string event_kind;
    std::vector<std::string> tags;
    core::ActivationScope scope;

    static auto wire_fields() {
        using R = RegistryActiveEntry;
        return std::tuple{required("rule_id", &R::rule_id),   required("version", &R::version),
                          required("severity", &R::severity), required("event_kind", &R::event_kind),
                          required("tags", &R::tags),         required("scope", &R::scope)};
    }
    friend bool operator==(const RegistryActiveEntry&, const RegistryActiveEntry&) = default;
};

/// `registry_list_active`.
struct RegistryListActiveResponse {
    std::vector<RegistryActiveEntry> entries;
    bool truncated = false;

    static auto wire_fields() {
        using R = RegistryListActiveResponse;
        return std::tuple{required("entries", &R::entries), required("truncated", &R::truncated)};
    }
    friend bool operator==(const RegistryListActiveResponse&, const RegistryListActiveResponse&) = default;
};

}  // namespace cw::ipc
