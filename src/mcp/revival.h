#pragma once

// Bringing the daemon back when a call finds none answering: a daemon of ours that holds the endpoint
// but has answered no health probe and made no progress for the whole silence is replaced, with the
// processes of its jobs (one line on standard error), then the supervisor's ensure starts one (single
// flight through the bring-up lock, the spawn of start-up). A holder of the endpoint that is not
// positively ours, or a daemon of ours that is only busy, is left alone: the outcome is unavailable,
// with the reason. Only while spawning is allowed; the adapter never starts a daemon otherwise.

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "supervisor/ensure.h"
#include "supervisor/silent_daemon.h"

namespace cw::mcp {

/// The outcome becomes the daemon client's status. `say` gets the standard-error line of what this
/// adapter did about a wedged daemon, one client at a time among those of the state directory
/// (`replace::replace_wedged_single_flight`): "cinderwick-mcp: daemon pid {} did not answer health for
/// {}s; replaced it" (followed by "; ended the processes of its jobs: {pids}" and "; could not end the
/// processes of its jobs: {pids}" when there were any), "…; found it replaced" when another client had
/// replaced it by then, or "…; not replaced: {}" with the reason when the replacement was refused.
boost::asio::awaitable<supervisor::EnsureOutcome> revive_daemon(supervisor::EnsureOptions options,
                                                                std::function<void(const std::string&)> say,
                                                                supervisor::SilenceWatch watch = {});

}  // namespace cw::mcp
