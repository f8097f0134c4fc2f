#pragma once

// How long the store actor's connection waits for a lock that another connection holds, and how it keeps
// its write-ahead log short without a write ever waiting for a long checkpoint.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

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
/// checkpoint does.
inline constexpr int kCheckpointPages = 1000;

/// The most pages a commit copies back into the database itself. A longer backlog (a reader held the log
/// back) is copied by the checkpoint thread while the writes go on.
inline constexpr int kInlineCheckpointPages = kCheckpointPages;

/// The WAL file is cut back to this size whenever SQLite starts it over: well above the length it reaches
/// between checkpoints, so that it is not cut and grown again at every one.
inline constexpr std::int64_t kJournalSizeLimit = 16 * 1024 * 1024;

/// A WAL file a reader let grow is cut back by at most this much each time the log starts over: cutting a
/// file frees its blocks, which takes about half a millisecond a MiB, and the write that starts the log
/// over waits for it.
inline constexpr std::int64_t kJournalCutStep = 32 * 1024 * 1024;

/// A thread with a connection of its own that copies a long WAL back into the database with passive
/// checkpoints, which never hold up a writer. Started at the first request; its connection is opened on the
/// file and through the file layer of the connection it is made for.
class BackgroundCheckpoint {
  public:
    /// The outcome of its latest checkpoint: the frames the log held and those copied back.
    struct Seen {
        bool valid = false;
        int log_frames = 0;
        int copied_frames = 0;
    };

    explicit BackgroundCheckpoint(Connection& conn);
    /// Interrupts a checkpoint under way and waits for the thread.
    ~BackgroundCheckpoint();
    BackgroundCheckpoint(const BackgroundCheckpoint&) = delete;
    BackgroundCheckpoint& operator=(const BackgroundCheckpoint&) = delete;

    /// Whether it can run: the database is a file, and its connection opened (or has not been tried yet).
    bool usable() const;
    /// Asks for a checkpoint; never waits. Requests made while one runs are served by one more. `fresh`
    /// forgets what was seen so far: only checkpoints begun after this one count.
    void request(bool fresh = false);
    Seen seen() const;

  private:
    void run();
    /// Writes the database file's pages it copied to the disk, so that the commit that finishes the
    /// checkpoint does not wait for them.
    void sync_database();

    std::string path_;
    std::string vfs_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool requested_ = false;
    bool stopping_ = false;
    bool failed_ = false;
    std::uint64_t epoch_ = 0;  ///< counts the fresh requests
    Seen seen_;
    sqlite3* running_ = nullptr;  ///< its connection while a checkpoint runs, for the interrupt
    std::thread thread_;
};

/// Whether a commit copies back the backlog a reader left, once the background has copied all it last
/// saw (no reader holds frames back any more): when the log is within `kInlineCheckpointPages` of that,
/// or when the writes since have added more than that copy took in: the writes then outrun the
/// background, and waiting for it would let the log grow without end. The commit that copies then waits
/// for no more than what one copy of the background took; the log grows to at most twice the backlog.
bool copy_backlog_now(const BackgroundCheckpoint::Seen& seen, int pages);

/// The busy handler and WAL hook of the actor's connection, installed for the lifetime of this object.
/// The handler waits in short, growing naps until the deadline the actor set for the operation it
/// serves, then gives up and remembers that it did. After each commit that leaves the WAL at least
/// `kCheckpointPages` long, the hook checkpoints it passively, without waiting for anyone (copied back as
/// far as readers allow), so that the next write starts the log over. Once a reader has held the log
/// back, the hook copies nothing itself: the backlog goes to the `BackgroundCheckpoint`, and only once it
/// has caught up to within `kInlineCheckpointPages` does a commit copy the rest, so no commit copies
/// more than that, unless the writes outrun the background (see `copy_backlog_now`). The file the backlog
/// left is then cut back a step each time the log starts over. Used on the connection's own thread only.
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
    void checkpoint_inline(sqlite3* db, const char* schema);
    /// Before the log starts over: how far SQLite then cuts the file, at most `kJournalCutStep` below its
    /// size and never below `kJournalSizeLimit`. Set after a commit that copied the log back, and after
    /// each while the background copies a backlog, which can start the log over at any commit once it
    /// has copied all.
    void limit_cut(sqlite3* db);

    Connection& conn_;
    Clock::time_point deadline_{};
    bool gave_up_ = false;
    /// A reader held the log back: the backlog is the background's until it has caught up.
    bool held_ = false;
    std::string wal_path_;
    std::int64_t size_limit_ = kJournalSizeLimit;
    BackgroundCheckpoint background_;
};

}  // namespace cw::store
