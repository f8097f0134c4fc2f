/*
 * Keeps a table from bucket id to its origin under a reader-writer lock, with a counter that rises
 * after every write.
 */
#include "daemon/services/source_index.h"

#include <mutex>

namespace cw::daemon {

void BucketSources::register_source(const core::BucketId& bucket_id, BucketSource source) {
    {
        std::unique_lock lock(mutex_);
        sources_.insert_or_assign(bucket_id, std::move(source));
    }
    // The counter rises after the lock is released. A reader that sees the new generation and then
    // lists the table also sees the new record.
    generation_.fetch_add(1, std::memory_order_acq_rel);
}

std::optional<BucketSource> BucketSources::get(const core::BucketId& bucket_id) const {
    std::shared_lock lock(mutex_);
    const auto found = sources_.find(bucket_id);
    if (found == sources_.end()) return std::nullopt;
    return found->second;
}

std::vector<std::pair<core::BucketId, BucketSource>> BucketSources::list() const {
    std::shared_lock lock(mutex_);
    return {sources_.begin(), sources_.end()};
}

}  // namespace cw::daemon
