/*
 * Keeps the per-connection flags and counters behind the set's mutex, and every slot method looks
 * up its entry by id, treating a missing entry as gone, so calls through a slot after `remove`
 * just return that answer. Eviction only marks an entry and runs its hook; lowering the counts and
 * notifying `changed` happen in `remove`. `evicted_count_` and `reserve_count_` are kept in step
 * with the entry flags so that `regular_live` is simply entries minus both. Evict hooks and cancel
 * functions are always run with the mutex released.
 */
#include "daemon/server/connection_set.h"

#include <sys/ioctl.h>

#include <vector>

#include "daemon/services/descriptor_budget.h"

namespace cw::daemon {

// Sets busy even on an evicted entry, so the eviction scan keeps skipping it while the task serves
// the bytes it already holds; a missing entry returns false and changes nothing.
bool ConnectionSlot::begin_request() {
    std::lock_guard lock(set_->mutex_);
    auto found = set_->entries_.find(id_);
    if (found == set_->entries_.end()) return false;
    found->second.busy = true;
    return !found->second.evicted;
}

void ConnectionSlot::end_request() {
    bool wake = false;
    {
        std::lock_guard lock(set_->mutex_);
        auto found = set_->entries_.find(id_);
        if (found == set_->entries_.end()) return;
        found->second.busy = false;
        found->second.idle_since = ConnectionSet::Clock::now();
        // Computed under the lock but notified after it is released, and only when the regular
        // connections are at or over the cap.
        wake = set_->regular_live() >= set_->cap_;
    }
    // A listener paused at the cap with every connection busy may evict this one once its grace ends.
    if (wake) set_->changed.notify();
}

bool ConnectionSlot::in_reserve() const {
    std::lock_guard lock(set_->mutex_);
    auto found = set_->entries_.find(id_);
    return found != set_->entries_.end() && found->second.in_reserve;
}

// At most two passes. The first takes a free place if there is one, or else evicts the
// longest-idle quiet connection and loops; the second fails if there is still no room, without
// evicting again. Eviction lowers `regular_live` at once through `evicted_count_`. Example: cap 4,
// four regular live, one idle past its grace: pass 0 evicts it (live 3), and pass 1 moves this
// entry out of the reserve (live 4).
bool ConnectionSlot::promote() {
    for (int attempt = 0; attempt < 2; ++attempt) {
        {
            std::lock_guard lock(set_->mutex_);
            auto found = set_->entries_.find(id_);
            if (found == set_->entries_.end()) return false;
            if (!found->second.in_reserve) return true;
            if (set_->regular_live() < set_->cap_) {
                found->second.in_reserve = false;
                --set_->reserve_count_;
                // Busy at once, so the eviction scan cannot pick this newly regular connection
                // while it serves the request that waited.
                found->second.busy = true;
                break;
            }
        }
        if (attempt == 1 || !set_->evict_longest_idle()) return false;
    }
    // A place in the reserve came free.
    set_->changed.notify();
    return true;
}

ChangeSignal& ConnectionSlot::changes() {
    return set_->changed;
}

bool ConnectionSlot::evicted() const {
    std::lock_guard lock(set_->mutex_);
    auto found = set_->entries_.find(id_);
    return found == set_->entries_.end() || found->second.evicted;
}

// The hook is stored only while the entry exists and is not evicted; otherwise it runs at once on
// the caller's thread, outside the lock, so a task that registers late is still woken.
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

void ConnectionSlot::forget_socket() {
    std::lock_guard lock(set_->mutex_);
    auto found = set_->entries_.find(id_);
    if (found != set_->entries_.end()) found->second.fd = -1;
}

// With fd -1 nothing is inspected and the entry counts as quiet; a failed ioctl also counts as
// nothing unread, so such an entry stays evictable.
bool ConnectionSet::quiet(const Entry& entry) {
    if (entry.busy || entry.evicted || entry.in_reserve) return false;
    if (entry.fd < 0) return true;
    // Bytes the client sent that the task has not read yet: a request is on its way.
    int unread = 0;
    return ::ioctl(entry.fd, FIONREAD, &unread) != 0 || unread == 0;
}

std::shared_ptr<ConnectionSlot> ConnectionSet::add(std::function<void()> cancel, int fd,
                                                   Clock::time_point now, bool in_reserve) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_id_++;
    Entry entry{std::move(cancel), {}, now, fd};
    entry.in_reserve = in_reserve;
    if (in_reserve) ++reserve_count_;
    entries_.emplace(id, std::move(entry));
    connection_opened();
    // The slot holds the set by shared_ptr, so the set must be owned by one for `shared_from_this`
    // and outlives every slot.
    return std::shared_ptr<ConnectionSlot>(new ConnectionSlot(shared_from_this(), id));
}

void ConnectionSet::remove(std::uint64_t id) {
    {
        std::lock_guard lock(mutex_);
        auto found = entries_.find(id);
        if (found == entries_.end()) return;
        // The counters are lowered from the entry's flags before it is erased, keeping
        // `regular_live` exact.
        if (found->second.evicted) --evicted_count_;
        if (found->second.in_reserve) --reserve_count_;
        entries_.erase(found);
        connection_closed();
    }
    changed.notify();
}

std::size_t ConnectionSet::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::size_t ConnectionSet::live() const {
    std::lock_guard lock(mutex_);
    return regular_live();
}

std::size_t ConnectionSet::reserved() const {
    std::lock_guard lock(mutex_);
    return reserve_count_;
}

// Returns `now` as soon as an overdue entry is quiet. An overdue entry with unread bytes is moved
// a full grace ahead, so a caller does not spin on it. Example: grace 1 s, idle since t=0, now
// t=1.5 s with bytes waiting: the candidate becomes 2.5 s.
std::optional<ConnectionSet::Clock::time_point> ConnectionSet::next_eviction(Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    std::optional<Clock::time_point> next;
    for (const auto& [id, entry] : entries_) {
        if (entry.busy || entry.evicted || entry.in_reserve) continue;
        Clock::time_point at = entry.idle_since + grace_;
        if (at <= now) {
            if (quiet(entry)) return now;
            // Its bytes are about to be read (and the connection to turn busy): look again later.
            at = now + grace_;
        }
        if (!next || at < *next) next = at;
    }
    return next;
}

// The `<=` skip keeps the first entry seen on a tie, which in the id-ordered map is the older
// connection. `quiet`, and with it the ioctl, runs only for an entry that would beat the current
// victim.
bool ConnectionSet::evict_longest_idle(Clock::time_point now) {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        Entry* victim = nullptr;
        for (auto& [id, entry] : entries_) {
            if (entry.busy || entry.evicted || entry.in_reserve || entry.idle_since + grace_ > now) continue;
            if (victim && victim->idle_since <= entry.idle_since) continue;
            if (quiet(entry)) victim = &entry;
        }
        if (!victim) return false;
        victim->evicted = true;
        ++evicted_count_;
        // Moved out so that it runs once, after the lock is released.
        hook = std::move(victim->evict_hook);
    }
    if (hook) hook();
    return true;
}

// Copied under the lock and called after it, so a cancel that reaches back into the set cannot
// deadlock on the non-recursive mutex.
void ConnectionSet::cancel_all() {
    std::vector<std::function<void()>> cancels;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, entry] : entries_) cancels.push_back(entry.cancel);
    }
    for (auto& cancel : cancels) cancel();
}

}  // namespace cw::daemon
