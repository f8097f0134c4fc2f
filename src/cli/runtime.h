#pragma once

// The asynchronous runtime of one command: built fresh for it, run on the main thread, dropped when the
// command ends. A runtime that cannot be built is reported with one standard-error line and status 2.

#include <functional>

#include <boost/asio/awaitable.hpp>

namespace cw::cli {

using CommandBody = std::function<boost::asio::awaitable<int>()>;

/// Runs `body` to completion on a single-threaded runtime driven by the calling thread; its result is
/// the exit status.
int run_single_threaded(const CommandBody& body);

/// The same on a runtime with worker threads; the calling thread waits for the result.
int run_multi_threaded(const CommandBody& body);

}  // namespace cw::cli
