#include "store/lock_wait.h"

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <system_error>

namespace cw::store {

namespace {

/// The naps between attempts, in milliseconds: SQLite's own busy timeout uses the same ones.
constexpr int kNaps[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};

}  // namespace

BackgroundCheckpoint::BackgroundCheckpoint(Connection& conn) {
    // The name and file layer the connection was opened with, so that the checkpoint connection reaches
    // the same file the same way (an anchored name stays anchored).
    const char* name = conn.handle() ? sqlite3_db_filename(conn.handle(), "main") : nullptr;
    if (name != nullptr) path_ = name;
    sqlite3_vfs* vfs = nullptr;
    if (conn.handle() &&
        sqlite3_file_control(conn.handle(), "main", SQLITE_FCNTL_VFS_POINTER, &vfs) == SQLITE_OK && vfs &&
        vfs->zName)
        vfs_ = vfs->zName;
}

BackgroundCheckpoint::~BackgroundCheckpoint() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        if (running_) sqlite3_interrupt(running_);
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

bool BackgroundCheckpoint::usable() const {
    std::lock_guard lock(mutex_);
    return !path_.empty() && !failed_;
}

void BackgroundCheckpoint::request(bool fresh) {
    {
        std::lock_guard lock(mutex_);
        if (path_.empty() || failed_ || stopping_) return;
        requested_ = true;
        if (fresh) {
            ++epoch_;
            seen_ = Seen{};
        }
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([this] { run(); });
            } catch (const std::system_error&) {
                failed_ = true;
                return;
            }
        }
    }
    wake_.notify_one();
}

BackgroundCheckpoint::Seen BackgroundCheckpoint::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

void BackgroundCheckpoint::run() {
    pthread_setname_np(pthread_self(), "cw-store-ckpt");
    auto opened = Connection::open(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                   vfs_.empty() ? nullptr : vfs_.c_str());
    std::unique_lock lock(mutex_);
    if (!opened) {
        // The commits copy the log back themselves, as they would without this thread.
        failed_ = true;
        return;
    }
    Connection conn = std::move(*opened);
    // A connection checkpoints only a log it has seen: one read opens it.
    if (auto read = conn.prepare("SELECT COUNT(*) FROM sqlite_master"); read) (void)read->step();
    for (;;) {
        wake_.wait(lock, [&] { return requested_ || stopping_; });
        if (stopping_) break;
        requested_ = false;
        const std::uint64_t epoch = epoch_;
        running_ = conn.handle();
        lock.unlock();
        int log_frames = 0;
        int copied_frames = 0;
        // Passive: copies what no reader still needs, and neither waits for nor holds up the writer.
        const int rc = sqlite3_wal_checkpoint_v2(conn.handle(), "main", SQLITE_CHECKPOINT_PASSIVE,
                                                 &log_frames, &copied_frames);
        if (rc == SQLITE_OK && copied_frames > 0) sync_database();
        lock.lock();
        running_ = nullptr;
        if (rc == SQLITE_OK && log_frames >= 0 && epoch == epoch_)
            seen_ = Seen{true, log_frames, copied_frames};
    }
    lock.unlock();
    conn.close();
}

void BackgroundCheckpoint::sync_database() {
    // SQLite syncs the database only after a checkpoint that copied the whole log; while writes go on, the
    // last one is the actor's, which would then write back everything copied here.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fdatasync(fd);
    ::close(fd);
}

LockWait::LockWait(Connection& conn) : conn_(conn), background_(conn) {
    if (const char* name = conn_.handle() ? sqlite3_db_filename(conn_.handle(), "main") : nullptr;
        name != nullptr && *name != '\0')
        wal_path_ = std::string(name) + "-wal";
    sqlite3_busy_handler(conn_.handle(), &LockWait::on_busy, this);
    sqlite3_wal_hook(conn_.handle(), &LockWait::on_commit, this);
}

LockWait::~LockWait() {
    // Back to what the open set: the plain busy timeout, SQLite's automatic checkpoint and the WAL's limit.
    sqlite3_busy_timeout(conn_.handle(), static_cast<int>(kBusyWait.count()));
    sqlite3_wal_autocheckpoint(conn_.handle(), kCheckpointPages);
    if (size_limit_ != kJournalSizeLimit) {
        const std::string pragma = "PRAGMA journal_size_limit=" + std::to_string(kJournalSizeLimit);
        (void)sqlite3_exec(conn_.handle(), pragma.c_str(), nullptr, nullptr, nullptr);
    }
}

void LockWait::wait_until(Clock::time_point deadline) {
    deadline_ = deadline;
    gave_up_ = false;
}

int LockWait::on_busy(void* self, int attempts) {
    auto& wait = *static_cast<LockWait*>(self);
    const auto now = Clock::now();
    if (now >= wait.deadline_) {
        wait.gave_up_ = true;
        return 0;
    }
    const int index = std::min<int>(attempts, static_cast<int>(std::size(kNaps)) - 1);
    const auto nap = std::min<Clock::duration>(std::chrono::milliseconds(kNaps[index]), wait.deadline_ - now);
    std::this_thread::sleep_for(nap);
    return 1;
}

void LockWait::checkpoint_inline(sqlite3* db, const char* schema) {
    // Not a moment's wait for readers or another writer: what they hold back is copied later. The
    // operation's own wait is given back afterwards.
    const auto deadline = deadline_;
    const bool gave_up = gave_up_;
    deadline_ = Clock::time_point{};
    int log_frames = 0;
    int copied_frames = 0;
    const int rc =
        sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, &log_frames, &copied_frames);
    deadline_ = deadline;
    gave_up_ = gave_up;
    if (rc != SQLITE_OK) return;
    // A reader kept frames from being copied: the log grows past it until the reader lets go, and that
    // backlog is copied by the background, where no write waits for it.
    if (copied_frames < log_frames && background_.usable()) {
        held_ = true;
        background_.request(/*fresh=*/true);
    } else if (copied_frames == log_frames) {
        limit_cut(db);
    }
}

void LockWait::limit_cut(sqlite3* db) {
    if (wal_path_.empty()) return;
    struct stat file {};
    if (::stat(wal_path_.c_str(), &file) != 0) return;
    // Rounded up to a whole MiB: while a backlog grows the file, the pragma runs once a MiB it grows, and
    // the cut stays within its step.
    constexpr std::int64_t kMiB = 1 << 20;
    const std::int64_t limit =
        std::max<std::int64_t>(kJournalSizeLimit, (file.st_size - kJournalCutStep + kMiB - 1) / kMiB * kMiB);
    if (limit == size_limit_) return;
    // The hook may use the connection: the commit is done and its lock let go.
    const std::string pragma = "PRAGMA journal_size_limit=" + std::to_string(limit);
    if (sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) size_limit_ = limit;
}

bool copy_backlog_now(const BackgroundCheckpoint::Seen& seen, int pages) {
    // A reader still holds frames back, or the background has not copied anything since the backlog began.
    if (!seen.valid || seen.copied_frames != seen.log_frames) return false;
    // The log started over, which it does only once everything was copied.
    if (pages < seen.log_frames) return true;
    const int since = pages - seen.log_frames;
    return since <= kInlineCheckpointPages || since > seen.log_frames;
}

int LockWait::on_commit(void* self, sqlite3* db, const char* schema, int pages) {
    auto& wait = *static_cast<LockWait*>(self);
    if (wait.held_) {
        if (!copy_backlog_now(wait.background_.seen(), pages)) {
            if (!wait.background_.usable()) {
                wait.held_ = false;  // nothing else can copy it
            } else {
                wait.background_.request();
                // The background may copy the whole log before the next commit, which then starts it
                // over and cuts the file to the limit: the limit keeps up with the file meanwhile.
                wait.limit_cut(db);
                return SQLITE_OK;
            }
        } else {
            wait.held_ = false;
        }
    }
    if (pages < kCheckpointPages) return SQLITE_OK;
    // A log that is copied back in full starts over from its beginning at the next write, so it stays
    // near one checkpoint's length.
    wait.checkpoint_inline(db, schema);
    return SQLITE_OK;
}

}  // namespace cw::store
