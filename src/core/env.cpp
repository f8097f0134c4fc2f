/*
 * Sets or removes `WSLENV` in a child's environment changes.
 */
#include "core/env.h"

namespace cw::core {

void set_wslenv(EnvironmentChanges& child_environment, std::optional<std::string_view> session) {
    // An empty token counts as no session.
    if (!session || session->empty()) {
        child_environment.insert_or_assign("WSLENV", std::nullopt);
        return;
    }
    child_environment.insert_or_assign("WSLENV", std::string(WSLENV_SESSION_VALUE));
}

}  // namespace cw::core
