#pragma once

// Bringing the daemon back when a call finds none answering: a daemon of ours that holds the endpoint
// but has answered no health probe for the whole silence is replaced (one line on standard error),
// then the supervisor's ensure starts one (single flight through the bring-up lock, the spawn of
// start-up). Only while spawning is allowed; the adapter never starts a daemon otherwise.

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "supervisor/ensure.h"
#include "supervisor/silent_daemon.h"

namespace cw::mcp {

/// The outcome becomes the daemon client's status. `say` gets the standard-error line of a replacement:
/// "cinderwick-mcp: daemon pid {} did not answer health for {}s; replaced it", or "…; not replaced: {}"
/// with the reason when the replacement was refused.
boost::asio::awaitable<supervisor::EnsureOutcome> revive_daemon(supervisor::EnsureOptions options,
                                                                std::function<void(const std::string&)> say,
                                                                supervisor::SilenceWatch watch = {});

}  // namespace cw::mcp
