#include "daemon/server/connection_set.h"

#include <vector>

namespace cw::daemon {

bool ConnectionSlot::begin_request() {
    std::lock_guard lock(set_->mutex_);
    auto found = set_->entries_.find(id_);
    if (found == set_->entries_.end() || found->second.evicted) return false;
    found->second.busy = true;
    return true;
}

void ConnectionSlot::end_request() {
    bool wake = false;
    {
        std::lock_guard lock(set_->mutex_);
        auto found = set_->entries_.find(id_);
        if (found == set_->entries_.end()) return;
        found->second.busy = false;
        found->second.idle_since = ConnectionSet::Clock::now();
        wake = set_->entries_.size() - set_->evicted_count_ >= set_->cap_;
    }
    // A listener paused at the cap with every connection busy may evict this one now.
    if (wake) set_->changed.notify();
}

bool ConnectionSlot::evicted() const {
    std::lock_guard lock(set_->mutex_);
    auto found = set_->entries_.find(id_);
    return found == set_->entries_.end() || found->second.evicted;
}

void ConnectionSlot::on_evict(std::function<void()> hook) {
    {
        std::lock_guard lock(set_->mutex_);
        auto found = set_->entries_.find(id_);
        if (found != set_->entries_.end() && !found->second.evicted) {
            found->second.evict_hook = std::move(hook);
            return;
        }
    }
    hook();
}

std::shared_ptr<ConnectionSlot> ConnectionSet::add(std::function<void()> cancel, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_id_++;
    entries_.emplace(id, Entry{std::move(cancel), {}, now});
    return std::shared_ptr<ConnectionSlot>(new ConnectionSlot(shared_from_this(), id));
}

void ConnectionSet::remove(std::uint64_t id) {
    {
        std::lock_guard lock(mutex_);
        auto found = entries_.find(id);
        if (found == entries_.end()) return;
        if (found->second.evicted) --evicted_count_;
        entries_.erase(found);
    }
    changed.notify();
}

std::size_t ConnectionSet::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::size_t ConnectionSet::live() const {
    std::lock_guard lock(mutex_);
    return entries_.size() - evicted_count_;
}

bool ConnectionSet::has_idle() const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : entries_) {
        if (!entry.busy && !entry.evicted) return true;
    }
    return false;
}

bool ConnectionSet::evict_longest_idle() {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        Entry* victim = nullptr;
        for (auto& [id, entry] : entries_) {
            if (entry.busy || entry.evicted) continue;
            if (!victim || entry.idle_since < victim->idle_since) victim = &entry;
        }
        if (!victim) return false;
        victim->evicted = true;
        ++evicted_count_;
        hook = std::move(victim->evict_hook);
    }
    if (hook) hook();
    return true;
}

void ConnectionSet::cancel_all() {
    std::vector<std::function<void()>> cancels;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, entry] : entries_) cancels.push_back(entry.cancel);
    }
    for (auto& cancel : cancels) cancel();
}

}  // namespace cw::daemon
