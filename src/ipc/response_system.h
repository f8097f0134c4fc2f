#pragma once

// Reply records of the system methods.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipc/wire_fields.h"

namespace cw::ipc {

/// `system_discover`: the daemon's version, the MCP revision it follows, its policy profile name and
/// the 38 method names in index order.
struct DiscoverResponse {
    std::string version;
    std::string mcp_spec;
    std::string policy_profile;
    std::vector<std::string> methods;

    static auto wire_fields() {
        using R = DiscoverResponse;
        return std::tuple{required("version", &R::version), required("mcp_spec", &R::mcp_spec),
                          required("policy_profile", &R::policy_profile), required("methods", &R::methods)};
    }
    friend bool operator==(const DiscoverResponse&, const DiscoverResponse&) = default;
};

/// `health`: whole seconds since the server started and since the last request other than health.
struct HealthResponse {
    std::uint64_t uptime_secs = 0;
    std::optional<std::uint64_t> idle_secs;

    static auto wire_fields() {
        using R = HealthResponse;
        return std::tuple{required("uptime_secs", &R::uptime_secs), or_null("idle_secs", &R::idle_secs)};
    }
    friend bool operator==(const HealthResponse&, const HealthResponse&) = default;
};

/// `policy_status`: the profile name, the two fixed deny-list sizes and the configured read limits.
struct PolicyStatusResponse {
    std::string profile;
    std::uint64_t commands_deny_count = 0;
    std::uint64_t default_deny_path_suffix_count = 0;
    std::uint64_t file_window_bytes = 0;
    std::uint64_t bucket_read_limit = 0;

    static auto wire_fields() {
        using R = PolicyStatusResponse;
        return std::tuple{required("profile", &R::profile),
                          required("commands_deny_count", &R::commands_deny_count),
                          required("default_deny_path_suffix_count", &R::default_deny_path_suffix_count),
                          required("file_window_bytes", &R::file_window_bytes),
                          required("bucket_read_limit", &R::bucket_read_limit)};
    }
    friend bool operator==(const PolicyStatusResponse&, const PolicyStatusResponse&) = default;
};

/// `self_check`: the report lines joined by line feeds and the failure count.
struct SelfCheckResponse {
    std::string report;
    std::uint32_t failures = 0;

    static auto wire_fields() {
        using R = SelfCheckResponse;
        return std::tuple{required("report", &R::report), required("failures", &R::failures)};
    }
    friend bool operator==(const SelfCheckResponse&, const SelfCheckResponse&) = default;
};

/// The answer to `shutdown` (method word "shutdown_ack").
struct ShutdownAck {
    bool draining = false;

    static auto wire_fields() {
        using R = ShutdownAck;
        return std::tuple{required("draining", &R::draining)};
    }
    friend bool operator==(const ShutdownAck&, const ShutdownAck&) = default;
};

}  // namespace cw::ipc
