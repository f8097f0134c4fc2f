#pragma once
// Values that nest inside several parameter records: where a rule version is switched (ActivationScope),
// where a command runs (EnvironmentSpec), which sources a subscription follows (SubscriptionSourceSel),
// and the retention of a bucket a job or watch creates (BucketConfig).

#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/activation_scope.h"
#include "core/bucket.h"
#include "core/event_json.h"
#include "core/ids.h"
#include "ipc/codecs.h"
#include "json/record.h"

namespace cw::ipc {

/// Where a rule version is active (the core's shared type; its JSON form is in ipc/codecs.h).
using ActivationScope = core::ActivationScope;

/// Where a command runs; tagged by `kind` ("local", "wsl_distro", "ssh_host"). Availability is the
/// handler's business: any text, even empty, reads as a distro or host.
struct EnvironmentSpec {
    struct Local {
        bool operator==(const Local&) const = default;
    };
    struct WslDistro {
        std::string distro;
        bool operator==(const WslDistro&) const = default;
    };
    struct SshHost {
        std::string host;
        bool operator==(const SshHost&) const = default;
    };
    std::variant<Local, WslDistro, SshHost> value;
    bool operator==(const EnvironmentSpec&) const = default;
};

/// The sources a subscription follows; tagged by `kind` ("all", "jobs", "buckets", "probes"). Lists keep
/// the order given, repeats included.
struct SubscriptionSourceSel {
    struct All {
        bool operator==(const All&) const = default;
    };
    struct Jobs {
        std::vector<core::JobId> jobs;
        bool operator==(const Jobs&) const = default;
    };
    struct Buckets {
        std::vector<core::BucketId> buckets;
        bool operator==(const Buckets&) const = default;
    };
    struct Probes {
        std::vector<core::ProbeId> probes;
        bool operator==(const Probes&) const = default;
    };
    std::variant<All, Jobs, Buckets, Probes> value;
    bool operator==(const SubscriptionSourceSel&) const = default;
};

/// Retention asked for a new bucket (the core's record): `ttl` stays whole seconds until the handler has
/// clamped it, so no duration overflows on the way.
using BucketConfig = core::BucketConfig;

// ---- JSON declarations

template <std::same_as<EnvironmentSpec::WslDistro> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("WslDistro", json::field<&R::distro>("distro"));
}
template <std::same_as<EnvironmentSpec::SshHost> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("SshHost", json::field<&R::host>("host"));
}
template <std::same_as<EnvironmentSpec> R>
constexpr auto json_tagged(std::type_identity<R>) {
    return json::tagged<&R::value>("EnvironmentSpec", "kind", json::VariantName{"local", "Local"},
                                   json::VariantName{"wsl_distro", "WslDistro"},
                                   json::VariantName{"ssh_host", "SshHost"});
}

template <std::same_as<SubscriptionSourceSel::Jobs> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("Jobs", json::field<&R::jobs>("jobs"));
}
template <std::same_as<SubscriptionSourceSel::Buckets> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("Buckets", json::field<&R::buckets>("buckets"));
}
template <std::same_as<SubscriptionSourceSel::Probes> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("Probes", json::field<&R::probes>("probes"));
}
template <std::same_as<SubscriptionSourceSel> R>
constexpr auto json_tagged(std::type_identity<R>) {
    return json::tagged<&R::value>("SubscriptionSourceSel", "kind", json::VariantName{"all", "All"},
                                   json::VariantName{"jobs", "Jobs"}, json::VariantName{"buckets", "Buckets"},
                                   json::VariantName{"probes", "Probes"});
}

}  // namespace cw::ipc
