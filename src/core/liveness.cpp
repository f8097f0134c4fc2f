/*
 * Maps a Liveness state to its wire word by the variant's alternative index.
 */
#include "core/liveness.h"

#include <array>

namespace cw::core {

std::string_view Liveness::word() const noexcept {
    static constexpr std::array<std::string_view, 7> words = {"starting",  "running", "exited", "failed",
                                                              "cancelled", "stopped", "dropped"};
    // The array order must match the variant's alternatives.
    return words[state.index()];
}

}  // namespace cw::core
