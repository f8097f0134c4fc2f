#include "store/lock_wait.h"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <thread>

namespace cw::store {

namespace {

/// The naps between attempts, in milliseconds: SQLite's own busy timeout uses the same ones.
constexpr int kNaps[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};

}  // namespace

LockWait::LockWait(Connection& conn) : conn_(conn) {
    sqlite3_busy_handler(conn_.handle(), &LockWait::on_busy, this);
    sqlite3_wal_hook(conn_.handle(), &LockWait::on_commit, this);
}

LockWait::~LockWait() {
    // Back to what the open set: the plain busy timeout and SQLite's automatic checkpoint.
    sqlite3_busy_timeout(conn_.handle(), static_cast<int>(kBusyWait.count()));
    sqlite3_wal_autocheckpoint(conn_.handle(), kCheckpointPages);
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

int LockWait::on_commit(void* self, sqlite3* db, const char* schema, int pages) {
    if (pages < kCheckpointPages) return SQLITE_OK;
    // A log that is copied back in full starts over from its beginning at the next write, so it stays
    // near one checkpoint's length; one twice that long was held back by a reader, and is emptied once
    // no reader is left in it.
    const int mode = pages >= 2 * kCheckpointPages ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE;
    auto& wait = *static_cast<LockWait*>(self);
    // Not a moment's wait for readers or another writer: what they hold back is copied at a later
    // commit. The operation's own wait is given back afterwards.
    const auto deadline = wait.deadline_;
    const bool gave_up = wait.gave_up_;
    wait.deadline_ = Clock::time_point{};
    (void)sqlite3_wal_checkpoint_v2(db, schema, mode, nullptr, nullptr);
    wait.deadline_ = deadline;
    wait.gave_up_ = gave_up;
    return SQLITE_OK;
}

}  // namespace cw::store
