#pragma once

// The file layer the store opens its database through: SQLite's own, with two differences.
//
// A name through /proc/self/fd/N (a directory the daemon holds open) is kept as it is: the default layer
// would resolve the link to the directory's path text, and open the database, its -wal and its -shm by a
// path that another directory may have taken since.
//
// The write-ahead log's writes are gathered and written together, once a transaction's last frame (its
// commit frame) is in, instead of one write for each frame's header and one for its page: two system
// calls a page were the largest part of what a commit cost the kernel. The log's bytes land where and in
// the order SQLite wrote them, and all of a transaction's are in the file before the commit returns,
// before other connections can see the transaction (SQLite publishes it in the shared index only after
// its commit frame is written), and before any read, sync, truncation or size of the log; so a process
// killed at any point leaves the log as SQLite would have left it, and a sync syncs what it always did.

namespace cw::store {

/// The name of the store's file layer, registered at the first call; null when it could not be (SQLite
/// then opens through its default layer).
const char* store_vfs();

/// How many bytes of the log's writes the layer gathers at most before it writes them.
inline constexpr unsigned kWalGatherBytes = 512 * 1024;

}  // namespace cw::store
