/*
 * Finds who holds the state directory's own lock by asking lock_holder about the directory itself,
 * by its device and inode.
 */
#include "supervisor/state_dir_lock.h"

#include "supervisor/silent_daemon.h"

namespace cw::supervisor {

std::optional<std::uint32_t> state_dir_holder(const std::filesystem::path& state_dir,
                                              platform::System& system) {
    return lock_holder(state_dir, system);
}

}  // namespace cw::supervisor
