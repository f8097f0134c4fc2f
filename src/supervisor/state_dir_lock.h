#pragma once

// The state directory's own lock: an flock on the directory itself (not on a file in it), which a
// serving daemon holds from before it opens anything there (its log, its database) until it gives its
// endpoint up at a shutdown. So one daemon serves a state directory at a time, and the holder is that
// daemon however the directory's path was spelled to it (relative to its working directory, through a
// link): /proc/locks names the holder by the directory's device and inode. The bring-up lock file in
// the directory is another lock (bring_up_lock.h).

#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/file_lock.h"
#include "platform/system.h"

namespace cw::supervisor {

using platform::try_lock_directory;

/// The pid holding the lock of the directory at `state_dir` now; none when nobody holds it or the
/// directory is missing.
std::optional<std::uint32_t> state_dir_holder(const std::filesystem::path& state_dir,
                                              platform::System& system = platform::real_system());

}  // namespace cw::supervisor
