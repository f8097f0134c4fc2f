#pragma once

// The listener's live connections and the one rule that keeps the daemon reachable when they reach the
// cap without dropping a request: a new client evicts the connection that has been idle the longest,
// and idle means no request running, no byte of a frame read or waiting unread, for at least a grace
// period. When no connection is idle, new clients wait in the backlog until one is.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "daemon/server/change_signal.h"

namespace cw::daemon {

class ConnectionSet;

/// A connection task's entry in its set. Idle from the start and after every reply that leaves nothing
/// buffered; busy from the first byte of a frame (`begin_request`) to the reply (`end_request`). Safe to
/// use from any thread.
class ConnectionSlot {
  public:
    /// Marks the connection busy; false once it was evicted (the task may still serve the frame whose
    /// bytes it has, and then ends).
    bool begin_request();
    /// Admitted beyond the cap, into the reserve: it serves only a short request (or waits for a
    /// slot of its own) and never counts against the cap.
    bool in_reserve() const;
    /// Leaves the reserve for a slot under the cap, evicting the connection idle the longest when
    /// that frees one; false while every slot is taken (or the entry is gone).
    bool promote();
    /// Notified when a slot may have come free.
    ChangeSignal& changes();
    /// Idle again, from now.
    void end_request();
    bool evicted() const;
    std::uint64_t id() const { return id_; }
    /// `hook` runs once when the connection is evicted, on the evicting thread (at once when that has
    /// already happened); it only has to wake the task.
    void on_evict(std::function<void()> hook);
    /// The task forgets its socket before it closes it, so that the set never looks at a descriptor
    /// that was closed or reused.
    void forget_socket();

  private:
    friend class ConnectionSet;
    ConnectionSlot(std::shared_ptr<ConnectionSet> set, std::uint64_t id) : set_(std::move(set)), id_(id) {}
    std::shared_ptr<ConnectionSet> set_;
    std::uint64_t id_;
};

/// The running connection tasks, each with a way to cancel it. `changed` is notified on every removal,
/// and when a connection turns idle while the set is at its cap.
class ConnectionSet : public std::enable_shared_from_this<ConnectionSet> {
  public:
    using Clock = std::chrono::steady_clock;

    /// `grace`: how long a connection must have been idle before it may be evicted, so that a client
    /// that has just connected (or just read its reply) has the time to send its request.
    /// `reserve`: how many connections may be admitted beyond the cap while no connection can be
    /// evicted, each for one short request (a health probe) or to wait for a slot of its own.
    explicit ConnectionSet(std::size_t cap, Clock::duration grace = std::chrono::seconds(1),
                           std::size_t reserve = 0)
        : cap_(cap), grace_(grace), reserve_(reserve) {}

    /// Registers a connection, idle since `now`; `cancel` ends its task at the next suspension point.
    /// `fd` is its socket, whose bytes not yet read keep it from being evicted (-1: none to look at).
    /// A connection `in_reserve` is never evicted and is not counted against the cap.
    std::shared_ptr<ConnectionSlot> add(std::function<void()> cancel, int fd = -1,
                                        Clock::time_point now = Clock::now(), bool in_reserve = false);
    void remove(std::uint64_t id);

    /// Every entry, evicted and reserve ones included.
    std::size_t size() const;
    /// Entries that have not been evicted and are not in the reserve: what the cap counts.
    std::size_t live() const;
    bool at_cap() const { return live() >= cap_; }
    /// Entries in the reserve.
    std::size_t reserved() const;
    bool reserve_full() const { return reserved() >= reserve_; }

    /// When a connection may next be evicted: `now` when one may be now, else the earliest instant
    /// at which one might (its grace ends, or a look again at one whose bytes are still unread); none
    /// while every live connection is busy.
    std::optional<Clock::time_point> next_eviction(Clock::time_point now = Clock::now()) const;

    /// Evicts the idle connection idle the longest (the older one on a tie); false when none is idle.
    bool evict_longest_idle(Clock::time_point now = Clock::now());

    /// Each task stops at its next suspension point and closes its connection without a reply.
    void cancel_all();

    ChangeSignal changed;

  private:
    friend class ConnectionSlot;
    struct Entry {
        std::function<void()> cancel;
        std::function<void()> evict_hook;
        Clock::time_point idle_since;
        int fd = -1;
        bool busy = false;
        bool evicted = false;
        bool in_reserve = false;
    };

    /// Not busy, not evicted and nothing waiting on its socket (the set's mutex is held).
    static bool quiet(const Entry& entry);

    /// Live entries under the cap (the set's mutex is held).
    std::size_t regular_live() const { return entries_.size() - evicted_count_ - reserve_count_; }

    std::size_t cap_;
    Clock::duration grace_;
    std::size_t reserve_;
    std::size_t reserve_count_ = 0;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, Entry> entries_;
    std::size_t evicted_count_ = 0;
    std::uint64_t next_id_ = 0;
};

}  // namespace cw::daemon
