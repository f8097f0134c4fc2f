#pragma once

// How long the store actor's connection waits for a lock that another connection holds, and how it keeps
// its write-ahead log short.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "store/sqlite.h"

namespace cw::store {

/// How long a queued operation may wait for a lock another connection holds, counted from the moment it
/// was handed to the actor: the five seconds the busy timeout gives, once per operation or batch of rows
/// rather than once per statement.
inline constexpr std::chrono::milliseconds kBusyWait{5000};

/// After a wait that ran out, and until a write goes through again, a new operation waits only this
/// long: a request that writes several rows must not wait the whole bound for each.
inline constexpr std::chrono::milliseconds kLockedWait{100};

/// The detail of the error an operation answers when the lock stayed taken past its wait.
inline constexpr std::string_view kStoreBusy =
    "database is locked: another connection held it past the store's busy wait";

/// The WAL is checkpointed once a commit leaves it this many pages long, as SQLite's own automatic
/// checkpoint does; at twice that (a reader held it back) the checkpoint also empties it.
inline constexpr int kCheckpointPages = 1000;

/// The WAL file is cut back to this size whenever SQLite starts it over: well above the length it reaches
/// between checkpoints, so that it is not cut and grown again at every one.
inline constexpr std::int64_t kJournalSizeLimit = 16 * 1024 * 1024;

/// The busy handler and WAL hook of the actor's connection, installed for the lifetime of this object.
/// The handler waits in short, growing naps until the deadline the actor set for the operation it
/// serves, then gives up and remembers that it did. After each commit that leaves the WAL at least
/// `kCheckpointPages` long, the hook checkpoints it without waiting for anyone (copied back as far as
/// readers allow); once it is twice that long, in TRUNCATE mode, which empties the file as soon as no
/// reader is left in it. Used on the connection's own thread only.
class LockWait {
  public:
    using Clock = std::chrono::steady_clock;

    explicit LockWait(Connection& conn);
    ~LockWait();
    LockWait(const LockWait&) = delete;
    LockWait& operator=(const LockWait&) = delete;

    /// The deadline of the next operation; clears `gave_up`.
    void wait_until(Clock::time_point deadline);
    /// Whether a wait ran out since `wait_until`.
    bool gave_up() const { return gave_up_; }

  private:
    static int on_busy(void* self, int attempts);
    static int on_commit(void* self, sqlite3* db, const char* schema, int pages);

    Connection& conn_;
    Clock::time_point deadline_{};
    bool gave_up_ = false;
};

}  // namespace cw::store
