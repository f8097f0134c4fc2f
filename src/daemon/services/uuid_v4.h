#pragma once

#include "core/ids.h"

namespace cw::daemon {

/// A random version-4 UUID from the kernel's random source (boot id, subscription ids).
core::UuidBytes new_uuid_v4();

}  // namespace cw::daemon
