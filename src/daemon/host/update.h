#pragma once

#include <boost/asio/awaitable.hpp>

#include "daemon/host/config.h"

namespace cw::daemon {

/// `cinderwickd update [--force]`: replaces a running daemon of this endpoint and data directory that is
/// older than this program (any, with `force`) and makes sure one of this program serves; prints
/// "cinderwickd: daemon running" (0) or "cinderwickd: daemon unavailable after update: {reason}" (2).
boost::asio::awaitable<int> ensure_or_replace(const DaemonConfig& config, bool force);

}  // namespace cw::daemon
