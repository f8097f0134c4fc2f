#pragma once

// The bring-up lock "cinderwickd.lock" in a state directory: whoever holds it may start a daemon for
// that directory; the others wait for that daemon instead of starting a second one. It belongs to the
// open file handle (see platform/file_lock.h): it vanishes when the handle closes or its process
// dies, and a child never inherits it.

#include <string_view>

#include "platform/file_lock.h"

namespace cw::supervisor {

inline constexpr std::string_view kLockFileName = "cinderwickd.lock";

using platform::LockAttempt;
using platform::try_lock_file;

}  // namespace cw::supervisor
