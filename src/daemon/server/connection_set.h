#pragma once

// The listener's live connections and the one rule that keeps the daemon reachable when they reach the
// cap: a new client evicts the connection that has waited longest for a frame, never one with a
// request in flight.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "daemon/server/change_signal.h"

namespace cw::daemon {

class ConnectionSet;

/// A connection task's entry in its set. Idle (waiting for a frame, evictable) from the start and
/// after every reply; busy between `begin_request` and `end_request`. Safe to use from any thread.
class ConnectionSlot {
  public:
    /// Marks the connection busy; false once it was evicted, and the task must then end unserved.
    bool begin_request();
    /// Idle again, from now.
    void end_request();
    bool evicted() const;
    std::uint64_t id() const { return id_; }
    /// `hook` runs once when the connection is evicted, on the evicting thread (at once when that has
    /// already happened); it only has to wake the task.
    void on_evict(std::function<void()> hook);

  private:
    friend class ConnectionSet;
    ConnectionSlot(std::shared_ptr<ConnectionSet> set, std::uint64_t id) : set_(std::move(set)), id_(id) {}
    std::shared_ptr<ConnectionSet> set_;
    std::uint64_t id_;
};

/// The running connection tasks, each with a way to cancel it. `changed` is notified on every removal,
/// and when a connection turns idle while the set is at its cap (it has become evictable).
class ConnectionSet : public std::enable_shared_from_this<ConnectionSet> {
  public:
    using Clock = std::chrono::steady_clock;

    explicit ConnectionSet(std::size_t cap) : cap_(cap) {}

    /// Registers a connection, idle since `now`; `cancel` ends its task at the next suspension point.
    std::shared_ptr<ConnectionSlot> add(std::function<void()> cancel, Clock::time_point now = Clock::now());
    void remove(std::uint64_t id);

    /// Every entry, evicted ones included (they are on their way out).
    std::size_t size() const;
    /// Entries that have not been evicted: what the cap counts.
    std::size_t live() const;
    bool at_cap() const { return live() >= cap_; }
    /// Whether some live connection is idle.
    bool has_idle() const;

    /// Evicts the live connection idle the longest (the older one on a tie); false when every live
    /// connection has a request in flight.
    bool evict_longest_idle();

    /// Each task stops at its next suspension point and closes its connection without a reply.
    void cancel_all();

    ChangeSignal changed;

  private:
    friend class ConnectionSlot;
    struct Entry {
        std::function<void()> cancel;
        std::function<void()> evict_hook;
        Clock::time_point idle_since;
        bool busy = false;
        bool evicted = false;
    };

    std::size_t cap_;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, Entry> entries_;
    std::size_t evicted_count_ = 0;
    std::uint64_t next_id_ = 0;
};

}  // namespace cw::daemon
