/*
 * Every member takes the one mutex: `insert` and `update` take it exclusively, `read` and
 * `for_each` take it shared. Callbacks run while the lock is held, so a callback must not call
 * back into the same LiveJobs.
 */
#include "daemon/services/live_jobs.h"

#include <mutex>

namespace cw::daemon {

void LiveJobs::insert(const core::JobId& job_id, LiveCommandJob job) {
    std::unique_lock lock(mutex_);
    // A duplicate id replaces the earlier entry instead of failing.
    jobs_.insert_or_assign(job_id, std::move(job));
}

bool LiveJobs::update(const core::JobId& job_id, const std::function<void(LiveCommandJob&)>& change) {
    std::unique_lock lock(mutex_);
    const auto found = jobs_.find(job_id);
    if (found == jobs_.end()) return false;
    change(found->second);
    return true;
}

bool LiveJobs::read(const core::JobId& job_id, const std::function<void(const LiveCommandJob&)>& read) const {
    std::shared_lock lock(mutex_);
    const auto found = jobs_.find(job_id);
    if (found == jobs_.end()) return false;
    read(found->second);
    return true;
}

void LiveJobs::for_each(const std::function<void(const core::JobId&, const LiveCommandJob&)>& visit) const {
    std::shared_lock lock(mutex_);
    for (const auto& [job_id, job] : jobs_) visit(job_id, job);
}

}  // namespace cw::daemon
