#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "daemon/host/state_build.h"

namespace cw::daemon {

/// The reaper's period for an idle time of `ttl` seconds: none (0) for 0, 1 for 1, half of `ttl` up to
/// 119, 60 from 120 on.
std::uint64_t idle_tick_secs(std::uint64_t ttl) noexcept;

/// Logs the decision and, when `daemon.idle_ttl_secs` is not 0, starts the reaper task: at every tick
/// it counts a running command or file watch as activity, and once the idle seconds reach the ttl it
/// logs and raises the shutdown signal, then ends. Nobody waits for it.
void spawn_idle_reaper(boost::asio::any_io_executor executor, std::shared_ptr<BuiltDaemon> daemon);

}  // namespace cw::daemon
