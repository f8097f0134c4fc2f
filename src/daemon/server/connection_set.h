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
    explicit ConnectionSet(std::size_t cap, Clock::duration grace = std::chrono::seconds(1))
        : cap_(cap), grace_(grace) {}

    /// Registers a connection, idle since `now`; `cancel` ends its task at the next suspension point.
    /// `fd` is its socket, whose bytes not yet read keep it from being evicted (-1: none to look at).
    std::shared_ptr<ConnectionSlot> add(std::function<void()> cancel, int fd = -1,
                                        Clock::time_point now = Clock::now());
    void remove(std::uint64_t id);

    /// Every entry, evicted ones included (they are on their way out).
    std::size_t size() const;
    /// Entries that have not been evicted: what the cap counts.
    std::size_t live() const;
    bool at_cap() const { return live() >= cap_; }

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
    };

    /// Not busy, not evicted and nothing waiting on its socket (the set's mutex is held).
    static bool quiet(const Entry& entry);

    std::size_t cap_;
    Clock::duration grace_;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, Entry> entries_;
    std::size_t evicted_count_ = 0;
    std::uint64_t next_id_ = 0;
};

}  // namespace cw::daemon
