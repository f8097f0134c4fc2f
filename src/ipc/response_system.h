#pragma once

// Reply records of the system methods.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <type_traits>

#include "core/event_json.h"
#include "core/job.h"
#include "core/rule_json.h"
#include "ipc/codecs.h"
#include "json/record.h"

namespace cw::ipc {

/// `system_discover`: the daemon's version, the MCP revision it follows, its policy profile name and
/// the 38 method names in index order.
struct DiscoverResponse {
    std::string version;
    std::string mcp_spec;
    std::string policy_profile;
    std::vector<std::string> methods;

    friend bool operator==(const DiscoverResponse&, const DiscoverResponse&) = default;
};

template <std::same_as<DiscoverResponse> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>(
        "DiscoverResponse", json::field<&R::version>("version"), json::field<&R::mcp_spec>("mcp_spec"),
        json::field<&R::policy_profile>("policy_profile"), json::field<&R::methods>("methods"));
}

/// `health`: whole seconds since the server started and since the last request other than health.
struct HealthResponse {
    std::uint64_t uptime_secs = 0;
    std::optional<std::uint64_t> idle_secs;

    friend bool operator==(const HealthResponse&, const HealthResponse&) = default;
};

template <std::same_as<HealthResponse> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("HealthResponse", json::field<&R::uptime_secs>("uptime_secs"),
                           json::field<&R::idle_secs>("idle_secs", json::null_when_none));
}

/// `policy_status`: the profile name, the two fixed deny-list sizes and the configured read limits.
struct PolicyStatusResponse {
    std::string profile;
    std::uint64_t commands_deny_count = 0;
    std::uint64_t default_deny_path_suffix_count = 0;
    std::uint64_t file_window_bytes = 0;
    std::uint64_t bucket_read_limit = 0;

    friend bool operator==(const PolicyStatusResponse&, const PolicyStatusResponse&) = default;
};

template <std::same_as<PolicyStatusResponse> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("PolicyStatusResponse", json::field<&R::profile>("profile"),
                           json::field<&R::commands_deny_count>("commands_deny_count"),
                           json::field<&R::default_deny_path_suffix_count>("default_deny_path_suffix_count"),
                           json::field<&R::file_window_bytes>("file_window_bytes"),
                           json::field<&R::bucket_read_limit>("bucket_read_limit"));
}

/// `self_check`: the report lines joined by line feeds and the failure count.
struct SelfCheckResponse {
    std::string report;
    std::uint32_t failures = 0;

    friend bool operator==(const SelfCheckResponse&, const SelfCheckResponse&) = default;
};

template <std::same_as<SelfCheckResponse> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("SelfCheckResponse", json::field<&R::report>("report"),
                           json::field<&R::failures>("failures"));
}

/// The answer to `shutdown` (method word "shutdown_ack").
struct ShutdownAck {
    bool draining = false;

    friend bool operator==(const ShutdownAck&, const ShutdownAck&) = default;
};

template <std::same_as<ShutdownAck> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("ShutdownAck", json::field<&R::draining>("draining"));
}

}  // namespace cw::ipc
