#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <variant>

#include "core/ids.h"

namespace cw::core {

/// Where a rule version is active: everywhere, or for one bucket, job or probe. JSON internally
/// tagged by "kind" ("global", "bucket" + "bucket_id", "job" + "job_id", "probe" + "probe_id");
/// equal when kind and id are equal, all `Global` scopes equal.
struct ActivationScope {
    struct Global {
        friend bool operator==(const Global&, const Global&) = default;
    };
    struct Bucket {
        BucketId bucket_id;
        friend bool operator==(const Bucket&, const Bucket&) = default;
    };
    struct Job {
        JobId job_id;
        friend bool operator==(const Job&, const Job&) = default;
    };
    struct Probe {
        ProbeId probe_id;
        friend bool operator==(const Probe&, const Probe&) = default;
    };
    using Value = std::variant<Global, Bucket, Job, Probe>;

    Value value;

    /// "global", "bucket", "job" or "probe".
    std::string_view kind_word() const noexcept {
        static constexpr std::array<std::string_view, 4> words = {"global", "bucket", "job", "probe"};
        return words[value.index()];
    }

    friend bool operator==(const ActivationScope&, const ActivationScope&) = default;
};

}  // namespace cw::core
