#pragma once

// What the session commands share: padding by characters for their table, and the command's own
// single-threaded runtime with its failure line.

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace cw::cli {

/// `value`, then spaces up to `width` characters (never cut).
void append_padded_left(std::string& out, std::string_view value, std::size_t width);
/// Spaces up to `width` characters, then `value` (never cut).
void append_padded_right(std::string& out, std::string_view value, std::size_t width);

/// A fresh single-threaded runtime; none, after the runtime-failure line on `err`, when it cannot be
/// built.
std::unique_ptr<boost::asio::io_context> single_thread_runtime(std::ostream& err);

/// Runs `task` on `runtime` until it ends and returns its value.
template <class T>
T run_to_end(boost::asio::io_context& runtime, boost::asio::awaitable<T> task) {
    auto future = boost::asio::co_spawn(runtime, std::move(task), boost::asio::use_future);
    runtime.restart();
    runtime.run();
    return future.get();
}

}  // namespace cw::cli
