#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/ids.h"

namespace cw::daemon {

/// Where a job or watch bucket came from: what subscriptions select buckets by.
struct BucketSource {
    std::optional<std::string> tag;
    std::optional<core::JobId> job_id;
    std::optional<core::ProbeId> probe_id;
    bool file_watch = false;
    std::optional<std::filesystem::path> path;  ///< the watched file
    friend bool operator==(const BucketSource&, const BucketSource&) = default;
};

/// The bucket-source table: every bucket a command or watch start created, with its origin. Sources
/// are never removed; registering a bucket again replaces its record. The generation rises after
/// every registration, so a reader can tell that its list of sources is stale. Thread-safe.
class BucketSources {
  public:
    void register_source(const core::BucketId& bucket_id, BucketSource source) {
        {
            std::unique_lock lock(mutex_);
            sources_.insert_or_assign(bucket_id, std::move(source));
        }
        generation_.fetch_add(1, std::memory_order_acq_rel);
    }
    std::optional<BucketSource> get(const core::BucketId& bucket_id) const {
        std::shared_lock lock(mutex_);
        const auto found = sources_.find(bucket_id);
        if (found == sources_.end()) return std::nullopt;
        return found->second;
    }
    /// Every source, in the table's order (not sorted).
    std::vector<std::pair<core::BucketId, BucketSource>> list() const {
        std::shared_lock lock(mutex_);
        return {sources_.begin(), sources_.end()};
    }
    std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }

  private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<core::BucketId, BucketSource> sources_;
    std::atomic<std::uint64_t> generation_{0};
};

}  // namespace cw::daemon
